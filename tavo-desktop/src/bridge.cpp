// The bridge talks the protocol over its own socket rather than through tavo_ipc::Client, whose
// calls wait without limit: every read and write here waits in poll() for what is left of one
// deadline, so a service that accepts and then stalls costs a worker at most that long.
#include "tavo_desktop/bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tavo_daemon/launch.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_desktop {

namespace fs = std::filesystem;
using tavo_ipc::ClientError;
using tavo_ipc::FrameError;
using Clock = std::chrono::steady_clock;

namespace {

// Stripped by start_error, so it must match the daemon library's wording exactly; otherwise the
// full text is shown.
constexpr std::string_view kExitedPrefix = "daemon 启动后立即退出：";

// A non-blocking socket whose reads and writes wait for readiness until a deadline.
class DeadlineStream {
 public:
  // Takes ownership of the descriptor and closes it on destruction; copying is deleted because two
  // owners would close it twice.
  explicit DeadlineStream(int fd) : fd_(fd) {}
  ~DeadlineStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  // The deadline is an absolute time shared by every later read and write, not a limit per call.
  // Until it is set, it is the clock's epoch and each wait times out at once.
  void set_deadline(Clock::time_point d) { deadline_ = d; }
  bool timed_out() const { return timed_out_; }

  // Returns as soon as some bytes arrive, possibly fewer than asked for; 0 means the peer closed
  // its end. Readiness can be spurious, so EAGAIN goes back to waiting instead of failing.
  std::expected<std::size_t, FrameError::Io> read_some(char* data, std::size_t size) {
    for (;;) {
      if (auto w = wait(POLLIN); !w) return std::unexpected(w.error());
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        return std::unexpected(FrameError::Io::from_errno(errno));
    }
  }

  std::expected<void, FrameError::Io> write_all(const char* data, std::size_t size) {
    while (size > 0) {
      if (auto w = wait(POLLOUT); !w) return std::unexpected(w.error());
      // Without MSG_NOSIGNAL, a daemon that has closed its end would raise SIGPIPE and could end
      // the whole application; with it the send fails with EPIPE.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return std::unexpected(FrameError::Io::from_errno(errno));
      }
      // A send may take only part of the data; the rest goes out in the next pass under the same
      // deadline.
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

  std::expected<void, FrameError::Io> wait(short events) {
    for (;;) {
      // Recomputed on each pass, so interrupted polls do not extend the wait. The cast drops
      // fractions: 0.9 ms left counts as 0 and times out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return std::unexpected(FrameError::Io::from_errno(ETIMEDOUT));
      }
      pollfd p{fd_, events, 0};
      // The cap, about 12 days, keeps the value within poll's int; when it or the deadline runs
      // out, the loop checks the time again.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      // Error and hang-up events count as ready too; the caller's next recv, send or SO_ERROR
      // query reports the actual failure.
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return std::unexpected(FrameError::Io::from_errno(errno));
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  Clock::time_point deadline_{};
  bool timed_out_ = false;
};

// The returned descriptor belongs to the caller and may still be connecting, since EINPROGRESS is
// passed on as success.
std::expected<int, FrameError::Io> open_socket(const fs::path& path) {
  const std::string& native = path.native();
  sockaddr_un addr{};
  // An embedded zero byte would end the path early and could name a different socket.
  if (native.find('\0') != std::string::npos) return std::unexpected(FrameError::Io::from_errno(EINVAL));
  // A path that fills sun_path exactly is refused as well, which leaves room for the terminating
  // zero supplied by the zeroed addr.
  if (native.size() >= sizeof addr.sun_path) return std::unexpected(FrameError::Io::from_errno(ENAMETOOLONG));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(FrameError::Io::from_errno(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, native.data(), native.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(FrameError::Io::from_errno(err));
  }
  return fd;
}

// Whole seconds print without a fraction: 3000 ms gives "3", 1500 ms gives "1.5".
std::string seconds(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  return fmt::format("{:.1f}", static_cast<double>(ms.count()) / 1000.0);
}

// One request on the stream; a time-out is reported by the stream's flag.
std::expected<tavo_ipc::ResponseBody, ClientError> send(DeadlineStream& stream, std::uint64_t id,
                                                        const tavo_ipc::RequestBody& body) {
  if (auto sent = tavo_ipc::write_frame(stream, tavo_ipc::Request{id, body}); !sent)
    return std::unexpected(ClientError(std::move(sent.error())));
  auto answer = tavo_ipc::read_frame<tavo_ipc::Response>(stream);
  if (!answer) return std::unexpected(ClientError(std::move(answer.error())));
  // Each request is answered before the next is sent, so a different id means the two sides are
  // out of step and the body cannot be trusted to match.
  if (answer->id != id) return std::unexpected(ClientError::Mismatch{});
  if (auto* remote = std::get_if<tavo_ipc::IpcError>(&answer->body))
    return std::unexpected(ClientError::Remote{std::move(*remote)});
  return std::move(std::get<tavo_ipc::ResponseBody>(answer->body));
}

}  // namespace

// Failing to connect and failing in the middle of a frame look the same to the page: the daemon is
// unavailable. An error the daemon itself sent keeps its own code and message; what remains, such
// as a mismatch or an incompatible version, becomes internal.
CmdError to_cmd_error(const ClientError& error) {
  return std::visit(
      [&](const auto& e) -> CmdError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ClientError::Connect>) {
          return CmdError("daemon_unavailable", e.io.text());
        } else if constexpr (std::is_same_v<T, ClientError::Frame>) {
          return CmdError("daemon_unavailable", e.error.message());
        } else if constexpr (std::is_same_v<T, ClientError::Remote>) {
          return CmdError(e.error.code, e.error.message);
        } else {
          return CmdError::internal(error.message());
        }
      },
      error.variant());
}

// A daemon that started and then quit gets its own code, with only the last text of the error
// chain, so the page can show the cause without the wrapping.
CmdError start_error(const tavo_daemon::Error& error) {
  if (error.kind() == tavo_daemon::Error::Kind::DaemonExited) {
    std::string_view text = error.chain().back();
    if (text.starts_with(kExitedPrefix)) text.remove_prefix(kExitedPrefix.size());
    return CmdError("daemon_exited", std::string(text));
  }
  return CmdError("daemon_unavailable", error.full());
}

// Opens a new connection for each call and closes it on return. The connect limit covers
// connecting and the hello together; the answer limit covers only the request, so the longest wait
// is roughly their sum.
std::expected<tavo_ipc::ResponseBody, CmdError> exchange(const fs::path& socket, std::string_view client_name,
                                                         const tavo_ipc::RequestBody& body,
                                                         const BridgeLimits& limits) {
  auto fd = open_socket(socket);
  if (!fd) return std::unexpected(to_cmd_error(ClientError::Connect{fd.error()}));
  DeadlineStream stream(*fd);
  stream.set_deadline(Clock::now() + limits.connect);
  // A non-blocking connect that is still in progress finishes when the socket turns writable.
  if (auto w = stream.wait(POLLOUT); !w) {
    // Tested before the error itself, because a time-out also arrives as an ordinary ETIMEDOUT
    // error and would lose its specific message.
    if (stream.timed_out())
      return std::unexpected(
          CmdError("daemon_unavailable", fmt::format("连接 daemon 超时（{} 秒）", seconds(limits.connect))));
    return std::unexpected(to_cmd_error(ClientError::Connect{w.error()}));
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // A refused connection also makes the socket ready; SO_ERROR tells it apart from a completed
  // one.
  if (::getsockopt(stream.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0)
    return std::unexpected(to_cmd_error(ClientError::Connect{FrameError::Io::from_errno(so_error)}));

  auto hello =
      send(stream, 1, tavo_ipc::request::Hello{std::string(client_name), tavo_ipc::PROTOCOL_VERSION});
  if (!hello) {
    if (stream.timed_out())
      return std::unexpected(
          CmdError("daemon_unavailable", fmt::format("连接 daemon 超时（{} 秒）", seconds(limits.connect))));
    return std::unexpected(to_cmd_error(hello.error()));
  }
  const auto* ack = std::get_if<tavo_ipc::response::HelloAck>(&*hello);
  if (ack == nullptr) return std::unexpected(to_cmd_error(ClientError::Mismatch{}));
  // Checked before the body is sent, so a daemon with another protocol never receives a request it
  // might misread.
  if (!ack->compatible)
    return std::unexpected(to_cmd_error(ClientError::Incompatible{ack->server, ack->protocol}));

  // A fresh deadline, so a slow handshake does not shorten the time for the answer.
  stream.set_deadline(Clock::now() + limits.answer);
  auto answer = send(stream, 2, body);
  if (!answer) {
    if (stream.timed_out())
      return std::unexpected(
          CmdError("daemon_unavailable", fmt::format("daemon {} 秒内没有回复", seconds(limits.answer))));
    return std::unexpected(to_cmd_error(answer.error()));
  }
  return std::move(*answer);
}

std::expected<tavo_ipc::ResponseBody, CmdError> request(const App& app, const tavo_ipc::RequestBody& body,
                                                        const BridgeLimits& limits) {
  const auto* config = TAVO_TRY(app.cfg());
  return exchange(config->socket, "tavo-desktop", body, limits);
}

// Asks the old daemon to stop, waits until its socket no longer answers, then starts a new one.
// The exchange result is ignored because no daemon may be running, or it may quit before replying;
// probing decides instead.
std::expected<void, tavo_daemon::Error> restart_daemon_blocking(const tavo_daemon::config::Config& config,
                                                                const fs::path& exe,
                                                                const RestartLimits& limits) {
  (void)exchange(config.socket, "tavo-desktop", tavo_ipc::request::Shutdown{}, limits.bridge);
  const auto stop_by = Clock::now() + limits.stop;
  // At most one second per probe, so a silent daemon cannot hold up the check of the stop limit
  // for long.
  const auto probe_limit = std::min(limits.bridge.connect, std::chrono::milliseconds(1000));
  while (tavo_daemon::probe(config.socket, probe_limit)) {
    // Checked only after a successful probe, so the total wait can exceed the limit by about one
    // probe and one sleep.
    if (Clock::now() >= stop_by)
      return std::unexpected(tavo_daemon::Error(fmt::format("daemon {} 秒内没有退出", seconds(limits.stop))));
    std::this_thread::sleep_for(limits.probe_every);
  }
  return tavo_daemon::ensure_running(config, exe);
}

}  // namespace tavo_desktop
