// The display texts of every tavo-ipc error, in one place.
#include "tavo_ipc/error.hpp"

#include <errno.h>

#include <type_traits>

namespace tavo_ipc {

// An early end of stream is ruled out first, since then the error code does not describe the
// failure. A socket receive time-out surfaces as EAGAIN, which is why that code counts here.
bool FrameError::Io::timed_out() const {
  return !unexpected_eof &&
         (code.value() == EAGAIN || code.value() == EWOULDBLOCK || code.value() == ETIMEDOUT);
}

// On Linux, ECONNREFUSED gives "Connection refused (os error 111)".
std::string FrameError::Io::text() const {
  if (unexpected_eof) return "failed to fill whole buffer";
  return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string FrameError::Json::text() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Client::request stores this answer to decide whether the connection may be used again. The kinds
// not tested here, Json and InvalidArgs, give false.
bool FrameError::mid_frame() const {
  if (const auto* io = as<Io>()) return io->mid_frame;
  if (const auto* large = as<TooLarge>()) return large->mid_frame;
  return false;
}

std::string FrameError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Io>) {
          return "io: " + e.text();
        } else if constexpr (std::is_same_v<T, Json>) {
          return "json: " + e.text();
        } else if constexpr (std::is_same_v<T, TooLarge>) {
          return fmt::format("帧长度 {} 超过上限 {}", e.length, MAX_FRAME);
        } else {
          // The last branch names its type, so a new alternative in the variant stops the build
          // here until it gets a text of its own.
          static_assert(std::is_same_v<T, InvalidArgs>);
          return fmt::format("invalid args `{}` for command `{}`: {}", e.key, e.command, e.message);
        }
      },
      v_);
}

// The inner text without the "io: " or "json: " prefix that message() adds. TooLarge has no inner
// error, so it yields nothing.
std::optional<std::string> FrameError::cause() const {
  if (const auto* e = as<Io>()) return e->text();
  if (const auto* e = as<Json>()) return e->text();
  if (const auto* e = as<InvalidArgs>()) return e->message;
  return std::nullopt;
}

std::string ClientError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Connect>) {
          return fmt::format("连接 daemon 失败：{}", e.io.text());
        } else if constexpr (std::is_same_v<T, Frame>) {
          // Passed on unchanged, so a frame error reads the same whether it is shown directly or
          // through the client.
          return e.error.message();
        } else if constexpr (std::is_same_v<T, Incompatible>) {
          return fmt::format("协议不兼容：daemon {} 使用协议 {}", e.server, e.protocol);
        } else if constexpr (std::is_same_v<T, Remote>) {
          return fmt::format("{}: {}", e.error.code, e.error.message);
        } else {
          static_assert(std::is_same_v<T, Mismatch>);
          return "回复与请求不对应";
        }
      },
      v_);
}

}  // namespace tavo_ipc
