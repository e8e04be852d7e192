// The socket server: the single-instance lock, the listening socket, the accept loop, the
// per-connection loop and the dispatcher that answers every request kind.
//
// Who may talk: a peer whose user id (SO_PEERCRED) differs from the service's is closed without
// an answer. Trusted clients are those whose last "hello" named "tavo-cli" or "tavo-desktop";
// "locate", "set_roots" and "set_settings" are refused to every other client ("access_denied",
// "这个请求只对桌面端开放"), and untrusted clients get the configured sensitive folders.
//
// Bounds: at most `ServerLimits::max_connections` connections (more are closed at once and
// logged); a frame, once its first byte arrived, must be complete within `frame_deadline` and
// make progress within `stall_limit`; the bytes held by unfinished frames over all connections
// stay under `buffered_bytes` (a connection whose frame would pass it is closed). An answer too
// large for a frame is sent as the error {"internal", "帧长度 {} 超过上限 {}"}.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_daemon/config.hpp"
#include "tavo_daemon/error.hpp"
#include "tavo_daemon/shared.hpp"
#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/error.hpp"
#include "tavo_ipc/socket.hpp"

namespace tavo_daemon::server {

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() noexcept;
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// (device, inode) of a file, read without following a final link.
struct FileId {
  std::int64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The socket path with ".lock" appended.
std::filesystem::path lock_path(const std::filesystem::path& socket);
// Opens (creating, 0600 under the service's mask) and locks the lock file, trying every 50 ms
// for up to `wait`. Errors: Error::already_running(socket), "打开锁文件 {}".
std::expected<Fd, Error> instance_lock(const std::filesystem::path& socket, std::chrono::milliseconds wait);
// Binds and listens at `socket` (mode 0600, under umask 077). A leftover socket that nobody
// answers on is removed first; a regular file, a link, a folder or a live listener there ends the
// start with "删除残留 socket {}", untouched. Other errors: "监听 {}", or the system error of
// the mode change.
std::expected<Fd, Error> bind(const std::filesystem::path& socket);
std::optional<FileId> file_id(const std::filesystem::path& path);

// The handlers of the request kinds that handle() does not answer itself.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // `trusted`: the client's sensitive folders are none (trusted) or Config::sensitive.
  virtual tavo_ipc::ResponseResult handle(Shared& shared, bool trusted, tavo_ipc::RequestBody body) = 0;
};
// Until the request handlers exist: every request kind it gets is answered
// {"internal", "daemon 暂不支持请求 {kind}"}.
std::shared_ptr<RequestHandler> unavailable_handler();

// "tavo-cli" or "tavo-desktop", exactly.
bool is_trusted(std::string_view client);

// The dispatcher: answers "hello", "warm", "download_model" (start_model_download), "pause",
// "resume", "reindex" and
// "shutdown" itself, refuses the trusted-only kinds to untrusted clients and hands every other
// kind to Shared::handler.
tavo_ipc::ResponseResult handle(Shared& shared, std::string_view client, tavo_ipc::RequestBody body);

// {"internal", text, false}.
tavo_ipc::IpcError internal(std::string text);

struct ServerLimits {
  std::size_t max_connections = 256;
  std::chrono::milliseconds read_timeout{500};
  std::chrono::milliseconds frame_deadline{30000};  // a whole frame, from its first byte
  std::chrono::milliseconds stall_limit{5000};      // inside a frame, without a byte
  std::size_t buffered_bytes = 256u << 20;          // unfinished frames, all connections
};

// The accept loop: runs until Shared::shutdown and every connection thread has ended.
void serve(Shared& shared, Fd listener, const ServerLimits& limits = {});

// Serves one accepted connection until the peer closes, shutdown, or a framing failure (returned).
std::expected<void, tavo_ipc::FrameError> connection(Shared& shared, tavo_ipc::UnixStream stream,
                                                     const ServerLimits& limits = {});

}  // namespace tavo_daemon::server
