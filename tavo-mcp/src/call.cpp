// One tool call: arguments → request → the service (started on demand) → rendered result.
//
// Reconnect rule: a connection error, or an input-output framing error, is retried once with a
// new connection; a call sends its request at most twice and, with the service down and not
// startable, makes at most four connection attempts and two start attempts. A reply that does
// not arrive within the limit is final (waiting again would outlast the assistant's own
// time-out) and drops the connection, as does every framing error and a mismatched reply: the
// stream may hold a late or foreign answer. A service error answer keeps the connection.
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "tavo_daemon/launch.hpp"
#include "tavo_mcp/render.hpp"
#include "tavo_mcp/server.hpp"
#include "tavo_mcp/tools.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_mcp {

namespace {

using tavo_ipc::ClientError;
using tavo_ipc::FrameError;

constexpr std::string_view kTarget = "tavo_mcp";

const FrameError::Io* frame_io(const ClientError& e) {
  const auto* frame = std::get_if<ClientError::Frame>(&e.variant());
  if (frame == nullptr) return nullptr;
  return std::get_if<FrameError::Io>(&frame->error.variant());
}

bool timed_out(const ClientError& e) {
  const auto* io = frame_io(e);
  return io != nullptr && io->timed_out();
}

bool retryable(const ClientError& e) {
  if (std::holds_alternative<ClientError::Connect>(e.variant())) return true;
  return frame_io(e) != nullptr && !timed_out(e);
}

bool drops_client(const ClientError& e) {
  return std::holds_alternative<ClientError::Frame>(e.variant()) ||
         std::holds_alternative<ClientError::Mismatch>(e.variant());
}

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " 秒";
  return std::to_string(ms) + " 毫秒";
}

}  // namespace

Json Server::call_tool(std::string_view name, const Json& arguments) {
  auto request = build_request(name, arguments);
  if (!request) return tool_error("invalid_request", request.error());
  auto reply = ipc(*request);
  if (!reply) {
    const ClientError& e = reply.error();
    if (const auto* remote = std::get_if<ClientError::Remote>(&e.variant()))
      return tool_error(remote->error.code, remote->error.message);
    if (timed_out(e))
      return tool_error("internal", "daemon " + seconds_text(options_.reply_limit) + "内没有回复");
    return tool_error("internal", e.message());
  }
  Json value = render(std::move(*reply));
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
              {"structuredContent", std::move(value)},
              {"isError", false}};
}

std::expected<tavo_ipc::ResponseBody, ClientError> Server::ipc(const tavo_ipc::RequestBody& body) {
  int attempts = 0;
  if (!client_) {
    if (auto c = connect(attempts); !c) return std::unexpected(std::move(c.error()));
  }
  while (true) {
    auto reply = client_->request(body);
    if (reply) return reply;
    ClientError e = std::move(reply.error());
    if (drops_client(e)) client_.reset();
    if (!retryable(e) || attempts != 0) return std::unexpected(std::move(e));
    tavo_platform::log::info(kTarget, "daemon 连接断开，重连");
    client_.reset();
    attempts = 1;
    if (auto c = connect(attempts); !c) return std::unexpected(std::move(c.error()));
  }
}

std::expected<tavo_ipc::Client, ClientError> Server::connect_once() {
  auto client = tavo_ipc::Client::connect(config_.socket, "tavo-mcp", options_.reply_limit);
  if (!client)
    tavo_platform::log::debug(kTarget, "连接 daemon 未成功", {{"error", client.error().message()}});
  return client;
}

std::expected<void, ClientError> Server::connect(int& attempts) {
  while (true) {
    auto client = connect_once();
    // Something accepted and stayed silent: starting a service or asking again would only wait
    // once more.
    if (!client && timed_out(client.error())) return std::unexpected(std::move(client.error()));
    if (!client) {
      std::optional<std::filesystem::path> exe = options_.exe;
      if (!exe) {
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) exe = std::move(self);
      }
      if (exe) {
        if (auto started = tavo_daemon::ensure_running(config_, *exe); !started)
          tavo_platform::log::error(kTarget, "拉起 daemon 失败：" + started.error().full());
        client = connect_once();
      }
    }
    if (client) {
      client_.reset();
      client_.emplace(std::move(*client));
      return {};
    }
    if (attempts == 1) return std::unexpected(std::move(client.error()));
    attempts = 1;
  }
}

}  // namespace tavo_mcp
