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
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "tavo_ipc/error.hpp"
#include "tavo_ipc/message.hpp"

namespace tavo_ipc {

// A blocking byte stream for frames: read_some returns the bytes read, 0 at the end of the
// stream; write_all writes the whole buffer or fails.
template <class S>
concept FrameReadable = requires(S& s, char* data, std::size_t size) {
  { s.read_some(data, size) } -> std::same_as<std::expected<std::size_t, FrameError::Io>>;
};
template <class S>
concept FrameWritable = requires(S& s, const char* data, std::size_t size) {
  { s.write_all(data, size) } -> std::same_as<std::expected<void, FrameError::Io>>;
};

namespace detail {

inline std::unexpected<FrameError> io_failure(FrameError::Io e, bool mid_frame) {
  e.mid_frame = mid_frame;
  return std::unexpected(FrameError(std::move(e)));
}

}  // namespace detail

// Reads one frame's body (not yet parsed).
template <FrameReadable S>
std::expected<std::string, FrameError> read_frame_bytes(S& stream) {
  constexpr std::size_t kFirstChunk = 64 * 1024;
  unsigned char header[4];
  std::size_t got = 0;
  while (got < sizeof header) {
    auto n = stream.read_some(reinterpret_cast<char*>(header) + got, sizeof header - got);
    if (!n) return detail::io_failure(n.error(), got > 0);
    if (*n == 0) return detail::io_failure(FrameError::Io::eof(), got > 0);
    got += *n;
  }
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  // Its body stays on the stream: the caller cannot go on reading frames from it.
  if (length > MAX_FRAME) return std::unexpected(FrameError(FrameError::TooLarge{length, true}));
  std::string body;
  std::size_t have = 0;
  while (have < length) {
    if (have == body.size()) body.resize(std::min(length, std::max(kFirstChunk, 2 * have)));
    auto n = stream.read_some(body.data() + have, body.size() - have);
    if (!n) return detail::io_failure(n.error(), true);
    if (*n == 0) return detail::io_failure(FrameError::Io::eof(), true);
    have += *n;
  }
  return body;
}

// Reads one frame and its message of type T (one that from_json_bytes is compiled for). A body
// that does not read as T is a Json error; the whole frame was taken, so the stream is still
// in step.
template <class T, FrameReadable S>
std::expected<T, FrameError> read_frame(S& stream) {
  auto body = read_frame_bytes(stream);
  if (!body) return std::unexpected(std::move(body.error()));
  return from_json_bytes<T>(*body);
}

// Writes one frame: the whole text is made first; a text over MAX_FRAME is refused before
// anything is sent. Then the length and the text, two writes.
template <class T, FrameWritable S>
std::expected<void, FrameError> write_frame(S& stream, const T& message) {
  const std::string body = to_json_bytes(message);
  if (body.size() > MAX_FRAME) return std::unexpected(FrameError(FrameError::TooLarge{body.size(), false}));
  const auto n = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  // A failed write may leave part of the frame with the peer.
  if (auto w = stream.write_all(header, sizeof header); !w) return detail::io_failure(w.error(), true);
  if (auto w = stream.write_all(body.data(), body.size()); !w) return detail::io_failure(w.error(), true);
  return {};
}

}  // namespace tavo_ipc
