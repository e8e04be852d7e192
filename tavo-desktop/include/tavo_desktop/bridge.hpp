// The way from the page to the indexing service: one connection per request (connect as
// "tavo-desktop", "hello", one request, close), and the mappings of client and start failures
// into command errors.
//
// Unlike the protocol client this bridge bounds its waits: a service that does not accept and
// answer "hello" within `connect` or does not answer the request within `answer` counts as
// unavailable, so a hung service never holds a worker of the shell for ever.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "tavo_daemon/config.hpp"
#include "tavo_daemon/error.hpp"
#include "tavo_desktop/app.hpp"
#include "tavo_desktop/error.hpp"
#include "tavo_ipc/error.hpp"
#include "tavo_ipc/request.hpp"
#include "tavo_ipc/response.hpp"

namespace tavo_desktop {

struct BridgeLimits {
  std::chrono::milliseconds connect{5000};   // socket connect plus the "hello" exchange
  std::chrono::milliseconds answer{120000};  // from sending the request to its whole answer
};

// Connect, handshake, one request, close. Failures are mapped by to_cmd_error; a time-out is
// {"daemon_unavailable", "连接 daemon 超时（N 秒）"} or {"daemon_unavailable", "daemon N 秒内没有回复"}.
std::expected<tavo_ipc::ResponseBody, CmdError> exchange(const std::filesystem::path& socket,
                                                         std::string_view client_name,
                                                         const tavo_ipc::RequestBody& body,
                                                         const BridgeLimits& limits = {});

// App::request of the shell: the configuration's socket, client "tavo-desktop".
std::expected<tavo_ipc::ResponseBody, CmdError> request(const App& app, const tavo_ipc::RequestBody& body,
                                                        const BridgeLimits& limits = {});

// Connect and Frame → "daemon_unavailable" with the I/O or frame text; Remote → the service's
// code and message; Incompatible and Mismatch → "internal" with the client error's text.
CmdError to_cmd_error(const tavo_ipc::ClientError& error);

// A spawned service that ended before it answered → {"daemon_exited", its detail}; any other
// start failure → {"daemon_unavailable", the whole chain}.
CmdError start_error(const tavo_daemon::Error& error);

struct RestartLimits {
  std::chrono::milliseconds stop{30000};  // how long the old service may take to go away
  std::chrono::milliseconds probe_every{100};
  BridgeLimits bridge{};
};

// Sends "shutdown" (any outcome ignored), waits until no service answers any more, then starts
// one with ensure_running. Succeeds only when a new service answers; an old one still answering
// after `stop` is the error "daemon {N} 秒内没有退出".
std::expected<void, tavo_daemon::Error> restart_daemon_blocking(const tavo_daemon::config::Config& config,
                                                                const std::filesystem::path& exe,
                                                                const RestartLimits& limits = {});

}  // namespace tavo_desktop
