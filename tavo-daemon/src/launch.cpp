// ensure_running and the detached spawn.
//
// The spawn forks twice: the first child starts a new session and forks the service, reports its
// pid through a close-on-exec pipe and exits at once, so the caller reaps it immediately and the
// service is adopted by init (or the nearest subreaper). The caller watches the service through a
// pidfd. Between fork and exec only async-signal-safe calls are made; everything they need
// (arguments, paths) is prepared before the fork.
#include "tavo_daemon/launch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "tavo_daemon/logging.hpp"
#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_ipc/socket.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds both the part of the log read back and the text searched for the cause of a failed start.
constexpr std::size_t kDetailWindow = 64 * 1024;

// Owns the pidfd: moving leaves -1 behind, so it is closed exactly once. Destroying this does not
// stop the service. A pid of -1 means the process was gone before it could be watched.
struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the kernel has none; then kill(pid, 0) tells
  Spawned() = default;
  Spawned(Spawned&& o) noexcept : pid(o.pid), pidfd(std::exchange(o.pidfd, -1)) {}
  Spawned& operator=(Spawned&&) = delete;
  ~Spawned() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

// Does not wait: a pidfd turns readable when its process ends, and the zero time-out only asks.
// The caller must rule out a pid of -1 first, since kill(-1, 0) addresses every process it may
// signal and not one.
bool ended(const Spawned& s) {
  if (s.pidfd >= 0) {
    pollfd p{s.pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }
  return ::kill(s.pid, 0) < 0 && errno == ESRCH;
}

// Sends the error negated so that the reader can tell it from a pid, which is positive. _exit
// skips the exit handlers and stdio buffers copied from the parent.
[[noreturn]] void child_fail(int pipe_fd, int err) {
  const int value = -err;
  [[maybe_unused]] auto n = ::write(pipe_fd, &value, sizeof value);
  ::_exit(127);
}

std::expected<Spawned, Error> spawn_detached(const fs::path& exe, int log_fd) {
  const auto fail = [&](int err) {
    return std::unexpected(
        Error::system(err).context(fmt::format("启动 daemon（{} --daemon）", exe.string())));
  };
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return fail(errno);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(null_fd);
    return fail(e);
  }
  std::string exe_text = exe.string();
  std::string arg = "--daemon";
  char* argv[] = {exe_text.data(), arg.data(), nullptr};

  const pid_t first = ::fork();
  if (first < 0) {
    const int e = errno;
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    return fail(e);
  }
  if (first == 0) {
    ::close(report[0]);
    ::setsid();
    // The second fork leaves the service in the new session without being its leader, so it cannot
    // gain a controlling terminal by opening one.
    const pid_t service = ::fork();
    if (service < 0) child_fail(report[1], errno);
    if (service > 0) {
      [[maybe_unused]] auto n = ::write(report[1], &service, sizeof service);
      ::_exit(0);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Ignored signals stay ignored across exec, so each is put back to its default. The calls for
    // SIGKILL and SIGSTOP fail, which does no harm.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    // The signal mask also survives exec; a signal blocked in the caller would otherwise stay
    // blocked in the service.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(log_fd, 2) < 0)
      child_fail(report[1], errno);
      // Everything above 2 (the caller's descriptors, this pipe) ends at the exec.
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) < 0)
#endif
    {
      // Runs when close_range is not available or fails. Descriptors are marked, not closed, so
      // the pipe can still report a failed exec; its write end is skipped because pipe2 already
      // marked it.
      const long max = ::sysconf(_SC_OPEN_MAX);
      for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd)
        if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execv(argv[0], argv);
    // Reached only when execv fails, as a successful one does not return.
    child_fail(report[1], errno);
  }
  ::close(report[1]);
  ::close(null_fd);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // The first value is the service's pid (or the first child's failure); a second one is the
  // service's exec failure. End of file after the pid: the exec happened.
  int values[2] = {0, 0};
  std::size_t got = 0;
  // End of file arrives only when every write end is closed: the parent's own was closed above,
  // the first child's goes at its exit and the service's at its exec. This loop therefore also
  // waits for the exec to succeed or fail.
  for (;;) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(values) + got, sizeof values - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof values) break;
  }
  ::close(report[0]);
  // Not even one whole value came, so the first child died before it could report.
  if (got < sizeof(int)) return fail(ECHILD);
  // The service may fail and write before the first child has sent the pid. The negative value
  // then comes first and is caught here; in the usual order the next line catches it.
  if (values[0] < 0) return fail(-values[0]);
  if (got >= sizeof values && values[1] < 0) return fail(-values[1]);
  Spawned s;
  s.pid = values[0];
#ifdef SYS_pidfd_open
  // When the kernel has no pidfd_open, pidfd stays -1 and pid is kept, so ended() falls back to
  // kill.
  s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
  if (s.pidfd < 0 && errno == ESRCH) s.pid = -1;  // already gone
#endif
  return s;
}

// Returns empty text on any failure, since the result only adds detail to an error. O_NONBLOCK
// keeps the open from hanging on a FIFO put in the log's place.
std::string read_from(const fs::path& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  // With offset 100000 and size 200000 more than 65536 bytes were added, so reading starts at
  // 134464; with size 120000 it starts at 100000.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Only the end matters: the first fatal line of a failed start is short and recent.
  const std::uint64_t from = size > offset + kDetailWindow ? size - kDetailWindow : offset;
  if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) {
    ::close(fd);
    return {};
  }
  std::string out;
  char buf[8192];
  // Bounded again because the log can grow after its size was taken.
  while (out.size() < kDetailWindow) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kDetailWindow - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool has_han(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = tavo_platform::utf8::next_code_point(s, i);
    if (c >= 0x3400 && c <= 0x9FFF) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty pieces and returns at least one, so front() on the result is valid. `sep` must not
// be empty, or the loop would never advance.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

}  // namespace

// True only after a complete Hello exchange that ends in a compatible ack. A socket that merely
// accepts connections, answers with an error or stays silent past `limit` counts as not ready.
bool probe(const fs::path& socket, std::chrono::milliseconds limit) {
  auto stream = tavo_ipc::UnixStream::connect(socket);
  if (!stream) return false;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  const timeval tv{static_cast<time_t>(limit.count() / 1000),
                   static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(stream->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!stream->set_read_timeout(limit)) return false;
  const tavo_ipc::Request hello{1, tavo_ipc::request::Hello{"probe", 1}};
  if (!tavo_ipc::write_frame(*stream, hello)) return false;
  auto answer = tavo_ipc::read_frame<tavo_ipc::Response>(*stream);
  if (!answer || answer->id != 1) return false;
  const auto* body = std::get_if<tavo_ipc::ResponseBody>(&answer->body);
  if (body == nullptr) return false;
  const auto* ack = std::get_if<tavo_ipc::response::HelloAck>(body);
  return ack != nullptr && ack->compatible;
}

// Builds "head · tail": the head from the first non-blank line without its Chinese parts, the tail
// from the last later line that qualifies. Either may be missing, and blank input gives empty
// text.
std::string startup_failure_detail(std::string_view appended) {
  if (appended.size() > kDetailWindow) appended = appended.substr(appended.size() - kDetailWindow);
  std::vector<std::string_view> lines;
  for (std::string_view line : split(appended, "\n")) {
    line = trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return {};
  std::string head;
  // Split at the full-width colon, then at ": ". "启动失败：open db: permission denied" gives three
  // parts; the Chinese one is dropped and the others are joined again as "open db: permission
  // denied".
  for (std::string_view piece : split(lines.front(), "：")) {
    for (std::string_view part : split(piece, ": ")) {
      part = trim(part);
      if (part.empty() || has_han(part) || part.starts_with("sorvanta --daemon")) continue;
      if (!head.empty()) head += ": ";
      head += part;
    }
  }
  std::string_view tail;
  // Walks back from the last line and stops before index 0, which already supplied the head: three
  // lines are tried as 2, then 1.
  for (std::size_t i = lines.size(); i-- > 1;) {
    const std::string_view l = lines[i];
    if (!has_han(l) && l.find('|') == std::string_view::npos && !l.starts_with("^")) {
      tail = l;
      break;
    }
  }
  if (!head.empty() && !tail.empty()) return head + " · " + std::string(tail);
  if (!head.empty()) return head;
  return std::string(tail);
}

std::expected<void, Error> ensure_running(const config::Config& config, const fs::path& exe) {
  if (probe(config.socket)) return {};
  const fs::path log = log_path(config);
  const auto log_error = [&](std::error_code ec) {
    return std::unexpected(Error::system(ec).context(fmt::format("打开日志 {}", log.string())));
  };
  if (auto ec = create_private_dirs(log.parent_path())) return log_error(ec);
  auto log_fd = open_append(log, 0600);
  if (!log_fd) return log_error(log_fd.error());
  struct stat st {};
  // Taken before the spawn, so a failure report quotes only what was appended from here on and not
  // an earlier run's errors.
  const std::uint64_t offset = ::fstat(*log_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto child = spawn_detached(exe, *log_fd);
  ::close(*log_fd);
  if (!child) return std::unexpected(std::move(child.error()));
  tavo_platform::log::info("tavo_daemon", "已在后台启动 daemon", {{"log", log.string()}});

  // The steady clock keeps the limit unaffected by changes to the system time. When it runs out,
  // the started process is left running.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= 20s)
      return std::unexpected(
          Error(fmt::format("daemon 20 秒内没有就绪（socket {}）", config.socket.string())));
    // Probed before looking at the child: if another process already serves the socket, the start
    // succeeds even though this child has ended.
    if (probe(config.socket)) return {};
    // The pid test must come first, as it keeps ended() from being called with -1.
    if (child->pid < 0 || ended(*child)) {
      return std::unexpected(Error::daemon_exited(startup_failure_detail(read_from(log, offset))));
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace tavo_daemon
