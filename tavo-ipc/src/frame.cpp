/*
 * Tells time-outs from other I/O failures and builds the display text of a frame error from its
 * kind, using only the field that belongs to that kind.
 */
#include "tavo_ipc/frame.hpp"

#include <errno.h>
#include <fmt/format.h>

namespace tavo_ipc {

bool IoError::timed_out() const {
  return !unexpected_eof && (code.value() == EAGAIN || code.value() == EWOULDBLOCK || code.value() == ETIMEDOUT);
}

std::string IoError::text() const {
  if (unexpected_eof) return "failed to fill whole buffer";
  return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string FrameError::text() const {
  switch (kind) {
    case Kind::Io: return "io: " + io.text();
    case Kind::Json: return "json: " + json.text();
    case Kind::TooLarge: return fmt::format("帧长度 {} 超过上限 {}", length, MAX_FRAME);
  }
  // Reached only if kind holds none of the listed values.
  return {};
}

}  // namespace tavo_ipc
