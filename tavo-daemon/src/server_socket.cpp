// The single-instance lock and the socket file.
//
// Only the holder of the lock on "<socket>.lock" may touch the socket path, but the lock alone
// does not make removing what is there safe: the path may hold a user's file, a link planted by
// someone else, or a listener of a process that does not use the lock. So bind() removes only a
// socket on which a connection is refused (nobody listens), and leaves everything else alone.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "file_io.hpp"
#include "tavo_daemon/server.hpp"

namespace tavo_daemon::server {

namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

fs::path lock_path(const fs::path& socket) {
  fs::path p = socket;
  p += ".lock";
  return p;
}

std::expected<Fd, Error> instance_lock(const fs::path& socket, std::chrono::milliseconds wait) {
  const fs::path path = lock_path(socket);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd)
    return std::unexpected(Error::system(last_error()).context(fmt::format("打开锁文件 {}", path.string())));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (std::chrono::steady_clock::now() - start >= wait)
      return std::unexpected(Error::already_running(socket.string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

std::expected<sockaddr_un, Error> socket_address(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = socket.native();
  if (native.empty() || native.find('\0') != std::string::npos) return std::unexpected(Error::system(EINVAL));
  if (native.size() >= sizeof addr.sun_path) return std::unexpected(Error::system(ENAMETOOLONG));
  std::memcpy(addr.sun_path, native.data(), native.size());
  return addr;
}

// Whether something accepts connections at the socket; a full backlog (EAGAIN) counts as yes.
bool answers(const sockaddr_un& addr) {
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return true;  // cannot tell: treat as in use
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno != ECONNREFUSED && errno != ENOENT;
}

// Removes a dead socket at the path; anything else there is an error.
std::expected<void, Error> clear_leftover(const fs::path& socket, const sockaddr_un& addr) {
  const auto wrap = [&](int err) {
    return std::unexpected(Error::system(err).context(fmt::format("删除残留 socket {}", socket.string())));
  };
  struct stat st {};
  if (::lstat(socket.c_str(), &st) < 0) {
    if (errno == ENOENT) return {};
    return wrap(errno);
  }
  if (!S_ISSOCK(st.st_mode)) return wrap(EEXIST);
  if (answers(addr)) return wrap(EADDRINUSE);
  if (::unlink(socket.c_str()) < 0 && errno != ENOENT) return wrap(errno);
  return {};
}

}  // namespace

std::expected<Fd, Error> bind(const fs::path& socket) {
  auto addr = socket_address(socket);
  if (!addr) return std::unexpected(std::move(addr.error()).context(fmt::format("监听 {}", socket.string())));
  if (auto cleared = clear_leftover(socket, *addr); !cleared)
    return std::unexpected(std::move(cleared.error()));
  const auto listen_error = [&](int err) {
    return std::unexpected(Error::system(err).context(fmt::format("监听 {}", socket.string())));
  };
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return listen_error(errno);
  // Under mask 077 the socket file never exists with wider permissions, not even briefly.
  const mode_t old_mask = ::umask(077);
  const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (rc < 0) return listen_error(bind_errno);
  if (::listen(fd.get(), SOMAXCONN) < 0) return listen_error(errno);
  if (::chmod(socket.c_str(), 0600) < 0) return std::unexpected(Error::system(errno));
  return fd;
}

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) return std::nullopt;
  return FileId{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace tavo_daemon::server
