// The service's side of the extraction workers: spawning, the request/response exchange under a
// deadline, and the handling of dead and hung workers. See sandbox.hpp for the shape.
// g++ 12 reports a string inside std::unexpected<ExtractError> as maybe-uninitialized in run();
// a known false positive of its variant inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "tavo_core/extract/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "extract/file_io.hpp"
#include "extract/log.hpp"
#include "extract/wire.hpp"

extern char** environ;

namespace tavo_core::extract {
namespace {

using detail::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr int kWorkerFd = 3;

struct Worker {
  pid_t pid = -1;
  UniqueFd sock;
};

std::string signal_name(int sig) {
  if (const char* abbrev = sigabbrev_np(sig)) return fmt::format("SIG{}", abbrev);
  return fmt::format("signal {}", sig);
}

// Reaps a worker that is gone or going; kills it first when asked.
ExtractError reap(Worker& w, bool kill_first) {
  w.sock.reset();
  if (kill_first) ::kill(w.pid, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(w.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  w.pid = -1;
  if (r > 0 && WIFSIGNALED(status)) return ExtractError::crashed(signal_name(WTERMSIG(status)));
  return ExtractError::crashed("抽取线程意外退出");
}

bool send_request(int sock, int file_fd, const std::string& body) {
  std::string frame(4, '\0');
  const auto len = static_cast<std::uint32_t>(body.size());
  std::memcpy(frame.data(), &len, 4);
  frame += body;
  iovec iov{frame.data(), frame.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &file_fd, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // The rest, if the socket took only part (requests are tiny, so this is rare).
  for (std::size_t sent = static_cast<std::size_t>(n); sent < frame.size();) {
    const ssize_t m = ::send(sock, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return false;
    sent += static_cast<std::size_t>(m);
  }
  return true;
}

enum class Wait { Done, Eof, TimedOut, Broken };

// Reads exactly `want` bytes into `out` before `deadline`. The buffer grows with what arrives,
// so a length a broken worker announces costs no more memory than the bytes it really sends.
Wait read_exact(int sock, std::string& out, std::size_t want, Clock::time_point deadline) {
  std::size_t have = out.size();
  const std::size_t target = have + want;
  while (have < target) {
    if (out.size() == have) out.resize(std::min(target, have + (std::size_t{1} << 20)));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::TimedOut;
    pollfd p{sock, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::Broken;
    if (ready == 0) return Wait::TimedOut;
    const ssize_t n = ::read(sock, out.data() + have, out.size() - have);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno == ECONNRESET ? Wait::Eof : Wait::Broken;
    if (n == 0) return Wait::Eof;
    have += static_cast<std::size_t>(n);
  }
  return Wait::Done;
}

}  // namespace

SandboxOptions SandboxOptions::beside_executable() {
  SandboxOptions o;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  o.executable = (ec ? std::filesystem::path() : self.parent_path()) / "sorvanta-extract";
  return o;
}

struct ExtractSandbox::Impl {
  SandboxOptions options;
  std::mutex mu;
  std::vector<Worker> idle;
  std::atomic<std::uint64_t> spawned{0};

  std::expected<Worker, ExtractError> spawn() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return ExtractError::os_failure();
    }
    UniqueFd parent_end(sv[0]), child_end(sv[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input and output are the tool server's protocol channel in one mode: the worker
    // gets /dev/null for both and shares only standard error (its log lines).
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, child_end.get(), kWorkerFd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string exe = options.executable.string();
    const std::string flag(kWorkerArgument);
    const std::string limit = std::to_string(options.address_space_limit);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(flag.c_str()),
                    const_cast<char*>(limit.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(ExtractError::io(std::error_code(rc, std::system_category())));
    ++spawned;
    return Worker{pid, std::move(parent_end)};
  }

  std::expected<Worker, ExtractError> checkout() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Worker w = std::move(idle.back());
        idle.pop_back();
        return w;
      }
    }
    return spawn();
  }

  void checkin(Worker w) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(w));
  }

  // A worker died or was killed: start its replacement now, so the next file does not wait for
  // the spawn. A failure here is not this file's failure; the next call tries again.
  void replace() {
    if (auto w = spawn()) checkin(std::move(*w));
  }
};

ExtractSandbox::ExtractSandbox(SandboxOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

ExtractSandbox::~ExtractSandbox() {
  for (Worker& w : impl_->idle) {
    w.sock.reset();  // end of input: the worker leaves its loop and exits
    int status = 0;
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::expected<void, ExtractError> ExtractSandbox::prestart(std::size_t count) {
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->idle.size() >= count) return {};
    }
    auto w = impl_->spawn();
    if (!w) return std::unexpected(w.error());
    impl_->checkin(std::move(*w));
  }
}

std::uint64_t ExtractSandbox::spawned() const {
  return impl_->spawned.load();
}

ExtractResult ExtractSandbox::run(int fd, std::string_view route, const ExtractLimits& limits,
                                  const std::filesystem::path& path) {
  const auto deadline = Clock::now() + limits.timeout;
  const std::string body = wire::encode_request({std::string(route), limits.max_bytes, limits.max_pdf_pages});
  auto worker = impl_->checkout();
  if (!worker) return std::unexpected(worker.error());
  if (!send_request(worker->sock.get(), fd, body)) {
    // An idle worker can have died in the meantime (killed from outside): one fresh try.
    reap(*worker, true);
    worker = impl_->spawn();
    if (!worker) return std::unexpected(worker.error());
    if (!send_request(worker->sock.get(), fd, body)) {
      ExtractError e = reap(*worker, true);
      return std::unexpected(std::move(e));
    }
  }

  std::string frame;
  Wait w = read_exact(worker->sock.get(), frame, 8, deadline);
  std::uint64_t len = 0;
  if (w == Wait::Done) {
    std::memcpy(&len, frame.data(), 8);
    frame.clear();
    w = len > wire::kMaxResponse ? Wait::Broken : read_exact(worker->sock.get(), frame, len, deadline);
  }
  switch (w) {
    case Wait::Done:
      break;
    case Wait::TimedOut:
      reap(*worker, true);
      impl_->replace();
      return std::unexpected(ExtractError::TimedOut{});
    case Wait::Eof: {
      // End of input means the worker is exiting (the kernel closes its socket in the exit
      // path, after the exit status is fixed), so a kill changes nothing about that status; it
      // only makes sure a worker that closed its socket and kept running does not hang waitpid.
      ExtractError e = reap(*worker, true);
      log::warn("tavo_core::extract", "抽取进程异常退出", {{"path", path.string()}, {"err", e.message()}});
      impl_->replace();
      return std::unexpected(std::move(e));
    }
    case Wait::Broken:
      reap(*worker, true);
      impl_->replace();
      return std::unexpected(ExtractError::crashed("抽取进程应答无效"));
  }
  auto result = wire::decode_result(frame);
  if (!result) {
    reap(*worker, true);
    impl_->replace();
    return std::unexpected(ExtractError::crashed("抽取进程应答无效"));
  }
  impl_->checkin(std::move(*worker));
  return std::move(*result);
}

}  // namespace tavo_core::extract
