// Framing on a byte stream: a 4-byte big-endian length, then exactly that many bytes of one
// compact JSON message. Frames follow each other directly; a body may be at most MAX_FRAME
// bytes, on reading and on writing, on both sides.
//
// Reading never reserves memory on the word of a length prefix: the body buffer starts small
// and grows as bytes actually arrive, so a peer that announces 16 MiB and sends nothing costs
// a few kilobytes. A failure says whether it left the stream inside a frame (`mid_frame`):
// a read time-out before the first byte of a frame is harmless and the caller may simply read
// again, but once part of a frame was taken (or its body left unread) the stream is out of step
// for good, and reading on would take body bytes as a length. Such a stream must be closed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "tavo_ipc/describe.hpp"

namespace tavo_ipc {

inline constexpr std::size_t MAX_FRAME = 16777216;

// An I/O failure: the platform's error, or the stream ending before the bytes a frame needs.
struct IoError {
  std::error_code code;         // the platform error (unset with unexpected_eof)
  bool unexpected_eof = false;  // "failed to fill whole buffer": the peer closed the stream

  static IoError from_errno(int err) { return IoError{std::error_code(err, std::system_category()), false}; }
  static IoError eof() { return IoError{{}, true}; }
  // A receive time-out (SO_RCVTIMEO) or any other time-out of the platform.
  bool timed_out() const;
  // "failed to fill whole buffer", or the platform's text and "(os error N)".
  std::string text() const;
};

struct FrameError {
  enum class Kind : std::uint8_t { Io, Json, TooLarge };
  Kind kind = Kind::Io;
  IoError io;              // Io
  json::JsonError json;    // Json: the reading error
  std::size_t length = 0;  // TooLarge: the offending length
  bool mid_frame = false;  // the stream no longer stands at a frame boundary (see above)

  static FrameError from_io(IoError e, bool mid_frame) { return {Kind::Io, std::move(e), {}, 0, mid_frame}; }
  static FrameError from_json(json::JsonError e) { return {Kind::Json, {}, std::move(e), 0, false}; }
  static FrameError too_large(std::size_t length, bool mid_frame) { return {Kind::TooLarge, {}, {}, length, mid_frame}; }

  // "io: …", "json: …", or "帧长度 {length} 超过上限 16777216".
  std::string text() const;
};

// A blocking byte stream for frames: read_some returns the bytes read, 0 at the end of the
// stream; write_all writes the whole buffer or fails.
template <class S>
concept FrameReadable = requires(S& s, char* data, std::size_t size) {
  { s.read_some(data, size) } -> std::same_as<std::expected<std::size_t, IoError>>;
};
template <class S>
concept FrameWritable = requires(S& s, const char* data, std::size_t size) {
  { s.write_all(data, size) } -> std::same_as<std::expected<void, IoError>>;
};

// Reads one frame's body (not yet parsed).
template <FrameReadable S>
std::expected<std::string, FrameError> read_frame_bytes(S& stream) {
  constexpr std::size_t kFirstChunk = 64 * 1024;
  unsigned char header[4];
  std::size_t got = 0;
  while (got < sizeof header) {
    auto n = stream.read_some(reinterpret_cast<char*>(header) + got, sizeof header - got);
    if (!n) return std::unexpected(FrameError::from_io(n.error(), got > 0));
    if (*n == 0) return std::unexpected(FrameError::from_io(IoError::eof(), got > 0));
    got += *n;
  }
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  // Its body stays on the stream: the caller cannot go on reading frames from it.
  if (length > MAX_FRAME) return std::unexpected(FrameError::too_large(length, true));
  std::string body;
  std::size_t have = 0;
  while (have < length) {
    if (have == body.size()) body.resize(std::min(length, std::max(kFirstChunk, 2 * have)));
    auto n = stream.read_some(body.data() + have, body.size() - have);
    if (!n) return std::unexpected(FrameError::from_io(n.error(), true));
    if (*n == 0) return std::unexpected(FrameError::from_io(IoError::eof(), true));
    have += *n;
  }
  return body;
}

// Reads one frame and its message of type T. A body that does not read as T is a Json error;
// the whole frame was taken, so the stream is still in step.
template <class T, FrameReadable S>
std::expected<T, FrameError> read_frame(S& stream) {
  auto body = read_frame_bytes(stream);
  if (!body) return std::unexpected(std::move(body.error()));
  T message{};
  json::JsonError error;
  if (!json::decode(*body, message, error)) return std::unexpected(FrameError::from_json(std::move(error)));
  return message;
}

// Writes one frame: the whole text is made first; a text over MAX_FRAME is refused before
// anything is sent. Then the length and the text, two writes.
template <class T, FrameWritable S>
std::expected<void, FrameError> write_frame(S& stream, const T& message) {
  std::string body;
  body.reserve(128);
  json::encode(message, body);
  if (body.size() > MAX_FRAME) return std::unexpected(FrameError::too_large(body.size(), false));
  const auto n = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  // A failed write may leave part of the frame with the peer.
  if (auto w = stream.write_all(header, sizeof header); !w) return std::unexpected(FrameError::from_io(w.error(), true));
  if (auto w = stream.write_all(body.data(), body.size()); !w) {
    return std::unexpected(FrameError::from_io(w.error(), true));
  }
  return {};
}

}  // namespace tavo_ipc
