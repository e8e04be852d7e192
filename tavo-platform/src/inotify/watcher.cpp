// The inotify watcher: setting up a watch, its reader thread and its guard.
//
// The reader thread is the only user of the inotify descriptor and of the folder tree after
// `watch` returns, so neither needs a lock. It sleeps in poll() on two descriptors: the inotify
// descriptor and an eventfd that the guard signals to stop it. Its poll time-out is what implements
// the latency (events held back since the last delivery) and the once-a-second look at the roots:
// whether each watched root's path still leads to the watched folder, and whether a root that
// vanished is back.
#include "inotify/watcher.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "inotify/tree.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_platform::inotify {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using watch::Event;

namespace {

constexpr auto kRootCheckInterval = 1s;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Every root must exist and be a folder before anything is set up; this failure is final.
std::expected<void, PlatformError> resolve_roots(const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return std::unexpected(PlatformError::io(errno, root.native()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(PlatformError::io(ENOTDIR, root.native()));
  }
  return {};
}

int poll_timeout_ms(std::chrono::steady_clock::time_point deadline,
                    std::chrono::steady_clock::time_point now) {
  if (deadline <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

class Reader {
 public:
  Reader(UniqueFd inotify_fd, int stop_fd, WatchTree tree, watch::ChangeSender tx,
         std::chrono::nanoseconds latency)
      : inotify_fd_(std::move(inotify_fd)),
        stop_fd_(stop_fd),
        tree_(std::move(tree)),
        tx_(std::move(tx)),
        latency_(latency) {}

  void run() {
    ::pthread_setname_np(::pthread_self(), "tavo-inotify");
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_delivery{};
    Clock::time_point next_root_check = Clock::now() + kRootCheckInterval;
    while (true) {
      const auto now = Clock::now();
      int timeout = poll_timeout_ms(next_root_check, now);
      if (!pending_.empty()) timeout = std::min(timeout, poll_timeout_ms(last_delivery + latency_, now));
      std::array<pollfd, 2> fds{pollfd{inotify_fd_.get(), POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return fail("poll", errno);
      }
      if (fds[1].revents != 0) return;  // stopped: the consumer wants nothing more
      if (fds[0].revents & (POLLERR | POLLNVAL)) return fail("poll", EIO);
      if ((fds[0].revents & POLLIN) && !drain()) return;

      const auto after = Clock::now();
      if (after >= next_root_check) {
        // A rename above a root, a link pointed elsewhere or a mount over the root sends no event.
        tree_.check_roots(pending_);
        tree_.retry_lost_roots(pending_);
        next_root_check = after + kRootCheckInterval;
      }
      if (!pending_.empty() && after >= last_delivery + latency_) {
        deliver();
        last_delivery = after;
      }
    }
  }

 private:
  // Reads what the kernel has queued, a bounded amount at a time so that a storm of events cannot
  // keep the stop signal waiting. False after a read error that ends the watch.
  bool drain() {
    alignas(inotify_event) std::array<std::byte, 64 * 1024> buffer;
    for (int reads = 0; reads < 16; ++reads) {
      const ssize_t n = ::read(inotify_fd_.get(), buffer.data(), buffer.size());
      if (n > 0) {
        tree_.handle_buffer(std::span(buffer.data(), static_cast<std::size_t>(n)), pending_);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fail("read", n < 0 ? errno : EIO);
      return false;
    }
    return true;
  }

  void deliver() {
    std::vector<Event> batch = coalesce(std::move(pending_));
    pending_.clear();
    if (log::enabled(spdlog::level::trace, kLogTarget)) {
      for (const Event& event : batch) {
        log::trace(kLogTarget, "inotify 事件",
                   {{"change", watch::debug_string(event.change)}, {"cursor", std::to_string(event.cursor)}});
      }
    }
    // A failed send means the receiver is gone; the guard is about to stop us.
    tx_.send_all(std::move(batch));
  }

  // The descriptor broke: hand over what we have, plus a rescan request, and end the stream (the
  // receiver sees it disconnect once it has read everything).
  void fail(std::string_view call, int err) {
    log::error(kLogTarget, "inotify 读取失败，监听结束",
               {{"call", std::string(call)}, {"err", std::strerror(err)}});
    pending_.push_back(Event{watch::change::RescanAll{}, next_cursor()});
    deliver();
  }

  UniqueFd inotify_fd_;
  int stop_fd_;  // owned by the guard, which outlives this thread
  WatchTree tree_;
  watch::ChangeSender tx_;
  std::chrono::nanoseconds latency_;
  std::vector<Event> pending_;
};

class InotifyGuard final : public watch::StreamGuard {
 public:
  InotifyGuard(UniqueFd stop_fd, std::thread thread)
      : stop_fd_(std::move(stop_fd)), thread_(std::move(thread)) {}
  ~InotifyGuard() override {
    const std::uint64_t one = 1;
    // An eventfd write only fails when the counter would overflow, which a single stop cannot do.
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

 private:
  UniqueFd stop_fd_;
  std::thread thread_;
};

}  // namespace

InotifyWatcher::InotifyWatcher(std::chrono::nanoseconds latency,
                               std::shared_ptr<const rules::ExcludeRules> rules)
    : latency_(latency), rules_(std::move(rules)) {}

namespace {

std::expected<watch::ChangeStream, PlatformError> watch_once(
    const std::vector<fs::path>& roots, std::chrono::nanoseconds latency,
    const std::shared_ptr<const rules::ExcludeRules>& rules) {
  TAVO_TRY(resolve_roots(roots));

  UniqueFd inotify_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_fd.get() < 0) return std::unexpected(PlatformError::event_source(errno, "inotify_init1 失败"));
  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop_fd.get() < 0) return std::unexpected(PlatformError::event_source(errno, "eventfd 失败"));

  auto [tx, rx] = watch::change_channel();
  // No history to replay: the stream is live from its first pair.
  tx.send(watch::change::ReplayDone{}, current_cursor());

  WatchTree tree(inotify_fd.get(), roots, rules);
  std::vector<Event> initial;
  TAVO_TRY(tree.watch_roots(initial));
  tx.send_all(std::move(initial));

  auto reader =
      std::make_unique<Reader>(std::move(inotify_fd), stop_fd.get(), std::move(tree), std::move(tx), latency);
  std::thread thread;
  try {
    thread = std::thread([reader = std::move(reader)] { reader->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::EventSource{e.code(), "启动监听线程失败"});
  }
  return watch::ChangeStream(std::move(rx),
                             std::make_unique<InotifyGuard>(std::move(stop_fd), std::move(thread)));
}

}  // namespace

std::expected<watch::ChangeStream, PlatformError> InotifyWatcher::watch(
    const std::vector<fs::path>& roots, std::optional<watch::Cursor> /*since: no history*/) {
  static constexpr std::array<std::chrono::milliseconds, 3> kRetryDelays{200ms, 1000ms, 3000ms};
  for (const auto delay : kRetryDelays) {
    auto stream = watch_once(roots, latency_, rules_);
    if (stream || !stream.error().is<PlatformError::EventSource>()) return stream;
    log::warn(kLogTarget, fmt::format("开监听失败，稍后重试：{}", stream.error().message()),
              {{"retry_in", fmt::format("{}ms", delay.count())}});
    std::this_thread::sleep_for(delay);
  }
  return watch_once(roots, latency_, rules_);
}

watch::Cursor InotifyWatcher::current_cursor() const {
  return inotify::current_cursor();
}

std::expected<std::optional<std::string>, PlatformError> InotifyWatcher::journal_id(
    const fs::path& root) const {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(PlatformError::io(errno, root.native()));
  struct statfs sfs {};
  if (::statfs(root.c_str(), &sfs) != 0) return std::optional<std::string>{};
  int fsid[2];
  static_assert(sizeof fsid == sizeof sfs.f_fsid);
  std::memcpy(fsid, &sfs.f_fsid, sizeof fsid);
  return std::optional<std::string>(fmt::format(
      "inotify:{:x}:{:08x}{:08x}:{}:{}", static_cast<unsigned long>(sfs.f_type),
      static_cast<unsigned>(fsid[0]), static_cast<unsigned>(fsid[1]), major(st.st_dev), minor(st.st_dev)));
}

}  // namespace tavo_platform::inotify
