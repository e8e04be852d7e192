// A connected Unix-domain stream socket, the stream that frames travel on.
//
// Writes use MSG_NOSIGNAL: a peer that has gone away is an EPIPE error value, never a SIGPIPE
// that ends the process (whatever the process does about SIGPIPE). Interrupted calls are
// retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <utility>

#include "tavo_ipc/error.hpp"

namespace tavo_ipc {

class UnixStream {
 public:
  // Connects to the socket at `path`. A path that does not fit a socket address (108 bytes
  // with its terminator) or holds a NUL byte fails with ENAMETOOLONG or EINVAL; it is never
  // cut short.
  static std::expected<UnixStream, FrameError::Io> connect(const std::filesystem::path& path);
  // Two connected ends (socketpair).
  static std::expected<std::pair<UnixStream, UnixStream>, FrameError::Io> pair();

  explicit UnixStream(int fd) noexcept : fd_(fd) {}
  UnixStream(UnixStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UnixStream& operator=(UnixStream&& other) noexcept;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;
  ~UnixStream() { close(); }

  std::expected<std::size_t, FrameError::Io> read_some(char* data, std::size_t size);
  std::expected<void, FrameError::Io> write_all(const char* data, std::size_t size);
  // A receive time-out (zero: none); a read that times out fails with FrameError::Io::timed_out().
  std::expected<void, FrameError::Io> set_read_timeout(std::chrono::milliseconds timeout);

  int fd() const noexcept { return fd_; }
  void close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tavo_ipc
