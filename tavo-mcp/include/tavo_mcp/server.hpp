// The tool server: a Model Context Protocol server over standard input and output (JSON-RPC 2.0,
// one message per line) through which an AI assistant searches, reads and tags the index. It
// keeps no index of its own: every tool call becomes one request to the indexing service, which
// is started on demand.
//
// The server only answers; it never sends requests or notifications. Every JSON object it
// writes has its members in ascending byte order of their names (nlohmann::json keeps objects in
// a std::map). A failing tool is a tool result with "isError" true, never a JSON-RPC error.
//
// Limits this implementation adds to the protocol's rules:
//   - each service answer (handshake included) must begin within `Options::reply_limit`, so a
//     call ends before an assistant's usual 60 s request time-out; a late answer drops the
//     connection and the call fails with "internal";
//   - a line longer than MAX_LINE bytes, or nested deeper than MAX_DEPTH, is a parse error;
//   - at most one warm-up thread runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tavo_daemon/config.hpp"
#include "tavo_ipc/client.hpp"

namespace tavo_mcp {

using Json = nlohmann::json;

// The longest line read, in bytes without its line end; a longer one is skipped and answered
// with a parse error (id null).
inline constexpr std::size_t MAX_LINE = 16 * 1024 * 1024;
// The deepest nesting of arrays and objects a message may have.
inline constexpr std::size_t MAX_DEPTH = 128;

// The protocol versions answered as asked; any other request gets the first.
inline constexpr std::string_view PROTOCOL_VERSIONS[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view SERVER_NAME = "sorvanta";
inline constexpr std::string_view SERVER_VERSION = "1.0.2";

// {"jsonrpc": "2.0", "id": id, "result": result}.
Json rpc_ok(Json id, Json result);
// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}.
Json rpc_error(Json id, std::int64_t code, std::string message);

// The text "initialize" answers with as "instructions".
std::string_view instructions();

struct Options {
  // The longest wait for each answer of the service, the warm-up's included.
  std::chrono::milliseconds reply_limit = std::chrono::seconds(25);
  // The executable that `ensure_running` starts; none: this process's own (/proc/self/exe).
  std::optional<std::filesystem::path> exe;
};

class Server {
 public:
  explicit Server(tavo_daemon::config::Config config, Options options = {});

  // One line of input (without its line end) → the reply text to write (compact JSON, without
  // a line end), or none when nothing is to be written. The caller has checked that the line is
  // UTF-8 and at most MAX_LINE bytes.
  std::optional<std::string> handle_line(std::string_view line);

  // The reply to one parsed message, or none (a notification, or no usable method without id).
  std::optional<Json> handle_message(const Json& message);

  // Runs one tool: the tool result (success or tool error), never a failure.
  Json call_tool(std::string_view name, const Json& arguments);

  // Whether a service connection is kept.
  bool connected() const { return client_.has_value(); }

 private:
  Json initialize(const Json& params);
  void start_warm_up();
  // One request to the service with the reconnect rule: at most two sends, at most two
  // starts of the service.
  std::expected<tavo_ipc::ResponseBody, tavo_ipc::ClientError> ipc(const tavo_ipc::RequestBody& body);
  // Connects (starting the service when nothing answers); `attempts` is the call's budget.
  std::expected<void, tavo_ipc::ClientError> connect(int& attempts);
  std::expected<tavo_ipc::Client, tavo_ipc::ClientError> connect_once();

  tavo_daemon::config::Config config_;
  Options options_;
  std::optional<tavo_ipc::Client> client_;
  // Set while a warm-up thread runs; shared with that thread, which clears it at its end.
  std::shared_ptr<std::atomic<bool>> warming_ = std::make_shared<std::atomic<bool>>(false);
};

// Serves standard input and output until input ends (or a line is not UTF-8, or reading
// fails). Broken pipes are ignored: a closed standard output loses replies, nothing else.
void serve_stdio(tavo_daemon::config::Config config);

// The same loop on two descriptors, for a caller that already holds them.
void serve(Server& server, int in_fd, int out_fd);

}  // namespace tavo_mcp
