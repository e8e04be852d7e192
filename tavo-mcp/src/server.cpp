// The JSON-RPC envelope, the method table, "initialize" with its warm-up thread.
#include "tavo_mcp/server.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "tavo_mcp/tools.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_mcp {

namespace {

constexpr std::string_view kTarget = "tavo_mcp";

// The nesting depth of the arrays and objects of a JSON text, strings skipped; stops counting
// once it passes `limit`. The reader builds its tree without recursion, but writing and freeing
// a tree recurse, so depth is bounded before the text is read at all.
bool deeper_than(std::string_view text, std::size_t limit, std::size_t& column) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        column = i + 1;
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: …" without the bracket.
std::string reader_fault(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Json params_of(const Json& message) {
  const auto it = message.find("params");
  return it == message.end() ? Json::object() : *it;
}

}  // namespace

Json rpc_ok(Json id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

Json rpc_error(Json id, std::int64_t code, std::string message) {
  return Json{{"jsonrpc", "2.0"},
              {"id", std::move(id)},
              {"error", Json{{"code", code}, {"message", std::move(message)}}}};
}

Server::Server(tavo_daemon::config::Config config, Options options)
    : config_(std::move(config)), options_(std::move(options)) {}

std::optional<std::string> Server::handle_line(std::string_view line) {
  std::size_t column = 0;
  Json message;
  if (deeper_than(line, MAX_DEPTH, column)) {
    return rpc_error(nullptr, -32700,
                     "Parse error: nesting deeper than " + std::to_string(MAX_DEPTH) + " at line 1, column " +
                         std::to_string(column))
        .dump();
  }
  try {
    message = Json::parse(line);
  } catch (const Json::exception& e) {
    return rpc_error(nullptr, -32700, "Parse error: " + reader_fault(e)).dump();
  }
  auto reply = handle_message(message);
  if (!reply) return std::nullopt;
  // Texts from the service are checked UTF-8 already; replacing is only a safety net.
  return reply->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> Server::handle_message(const Json& message) {
  std::optional<Json> id;
  if (message.is_object()) {
    if (const auto it = message.find("id"); it != message.end()) id = *it;
  }
  const Json* method = nullptr;
  if (message.is_object()) {
    if (const auto it = message.find("method"); it != message.end() && it->is_string()) method = &*it;
  }
  if (method == nullptr) {
    if (id) return rpc_error(std::move(*id), -32600, "Invalid Request");
    return std::nullopt;
  }
  // A notification is never executed, whatever it names.
  if (!id) return std::nullopt;
  const Json params = params_of(message);
  const auto& name = method->get_ref<const std::string&>();
  if (name == "initialize") return rpc_ok(std::move(*id), initialize(params));
  if (name == "ping") return rpc_ok(std::move(*id), Json::object());
  if (name == "tools/list") return rpc_ok(std::move(*id), Json{{"tools", tools()}});
  if (name == "tools/call") {
    std::string tool;
    Json arguments = Json::object();
    if (params.is_object()) {
      if (const auto it = params.find("name"); it != params.end() && it->is_string())
        tool = it->get<std::string>();
      if (const auto it = params.find("arguments"); it != params.end()) arguments = *it;
    }
    return rpc_ok(std::move(*id), call_tool(tool, arguments));
  }
  if (name == "prompts/list") return rpc_ok(std::move(*id), Json{{"prompts", Json::array()}});
  if (name == "resources/list") return rpc_ok(std::move(*id), Json{{"resources", Json::array()}});
  return rpc_error(std::move(*id), -32601, "Method not found: " + name);
}

Json Server::initialize(const Json& params) {
  start_warm_up();
  std::string_view version = PROTOCOL_VERSIONS[0];
  if (params.is_object()) {
    if (const auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
      for (const auto known : PROTOCOL_VERSIONS)
        if (it->get_ref<const std::string&>() == known) version = known;
    }
  }
  return Json{{"protocolVersion", version},
              {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
              {"serverInfo", Json{{"name", SERVER_NAME}, {"version", SERVER_VERSION}}},
              {"instructions", instructions()}};
}

// The warm-up asks the service to load its model before the first query. It never starts the
// service and never logs a failed connection; one that is still waiting makes another
// "initialize" start nothing, so a client that initialises in a loop cannot pile up threads.
void Server::start_warm_up() {
  bool expected = false;
  if (!warming_->compare_exchange_strong(expected, true)) return;
  try {
    std::thread([flag = warming_, socket = config_.socket, limit = options_.reply_limit] {
      if (auto client = tavo_ipc::Client::connect(socket, "tavo-mcp", limit))
        (void)client->request(tavo_ipc::request::Warm{});
      flag->store(false);
    }).detach();
  } catch (const std::system_error& e) {
    warming_->store(false);
    tavo_platform::log::error(kTarget, std::string("无法启动预热线程：") + e.what());
  }
}

}  // namespace tavo_mcp
