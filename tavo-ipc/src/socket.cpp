/*
 * Opens Unix stream sockets and moves bytes over them, reporting failures as errno values in
 * FrameError::Io. A UnixStream owns one descriptor, -1 meaning none, and move assignment hands it
 * over. Reads return what has arrived, while writes loop until everything is sent; both retry
 * after EINTR.
 */
#include "tavo_ipc/socket.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace tavo_ipc {

namespace {

std::unexpected<FrameError::Io> last_error() {
  return std::unexpected(FrameError::Io::from_errno(errno));
}

// connect() interrupted by a signal goes on in the background; wait for its outcome.
bool finish_interrupted_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // Writability only means the attempt has ended; SO_ERROR tells how. Storing it in errno lets the
  // caller's last_error() report it.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return false;
  errno = err;
  return err == 0;
}

}  // namespace

std::expected<UnixStream, FrameError::Io> UnixStream::connect(const std::filesystem::path& path) {
  const std::string& native = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (native.find('\0') != std::string::npos) return std::unexpected(FrameError::Io::from_errno(EINVAL));
  if (native.empty()) return std::unexpected(FrameError::Io::from_errno(ENOENT));
  // The bound is strict to leave room for the final zero, which the zeroed addr already holds and
  // the + 1 in len counts.
  if (native.size() >= sizeof addr.sun_path) return std::unexpected(FrameError::Io::from_errno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, native.data(), native.size());
  UnixStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (stream.fd_ < 0) return last_error();
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + native.size() + 1);
  if (::connect(stream.fd_, reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
    if (errno != EINTR || !finish_interrupted_connect(stream.fd_)) return last_error();
  }
  return stream;
}

std::expected<std::pair<UnixStream, UnixStream>, FrameError::Io> UnixStream::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) return last_error();
  return std::pair<UnixStream, UnixStream>(UnixStream(fds[0]), UnixStream(fds[1]));
}

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
  if (this != &other) {
    close();
    // The old descriptor is closed first, and other is left with -1 so that two objects never own
    // one descriptor.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UnixStream::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::size_t, FrameError::Io> UnixStream::read_some(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    // Zero is the end of the stream when size is above zero, not an error.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

std::expected<void, FrameError::Io> UnixStream::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // send() may take only part of the data, so go on from the first unsent byte.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, FrameError::Io> UnixStream::set_read_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder becomes microseconds: 1500 ms gives 1 s and 500000 us. A timeout of zero means
  // reads wait without limit.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return last_error();
  return {};
}

}  // namespace tavo_ipc
