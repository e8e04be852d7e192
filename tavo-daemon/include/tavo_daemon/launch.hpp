// Starting the service on demand, from the desktop application and the tool server.
//
// There is no launch agent on this platform: when no service answers, the executable is spawned
// with "--daemon" as a detached grandchild (its own session, default signal mask and
// dispositions, only descriptors 0 to 2: the null device twice and the service log), so it
// outlives the caller and never becomes the caller's zombie. Then the socket is polled every
// 50 ms for up to 20 s; a child that ends first yields DaemonExited with the detail of what it
// wrote to the log.
//
// "Answers" means a "hello" exchange as client "probe" within a time limit: a listener that
// accepts and stays silent counts as no service.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavo_daemon/config.hpp"
#include "tavo_daemon/error.hpp"

namespace tavo_daemon {

// Success once a service answers at Config::socket. Errors: Error::daemon_exited(detail),
// "打开日志 {}", "启动 daemon（{} --daemon）", "daemon 20 秒内没有就绪（socket {}）".
std::expected<void, Error> ensure_running(const config::Config& config, const std::filesystem::path& exe);

// Whether a service answers "hello" at `socket` within `limit`.
bool probe(const std::filesystem::path& socket,
           std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// The detail of a failed start from the text it appended to the log: the non-Chinese parts of
// the first line and the last plain line, joined by " · ". Only the last 64 KiB are looked at.
std::string startup_failure_detail(std::string_view appended);

}  // namespace tavo_daemon
