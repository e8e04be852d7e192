// run(): the start-up steps in their fixed order, the thread scope, the orderly stop.
//
// The scope runs, in order: the socket server, the HTTP server, one watcher per root, the
// readiness watcher, the automatic model download, the vector-index warm-up, the bookmark loop,
// the scheduler and the workers.
//
// The level-1 worker count is max(Config::max_workers, 1), cut to kMaxL1Workers: a number from
// the environment must not make the service try to start millions of threads.
#include "tavo_daemon/daemon.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "file_io.hpp"
#include "tavo_connectors/bookmark/content.hpp"
#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/index/roots.hpp"
#include "tavo_daemon/engine.hpp"
#include "tavo_daemon/handlers.hpp"
#include "tavo_daemon/http.hpp"
#include "tavo_daemon/logging.hpp"
#include "tavo_daemon/server.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_daemon {

namespace fs = std::filesystem;
namespace log = tavo_platform::log;
using namespace std::chrono_literals;

// Set by on_signal() and read by poll_until_stop(). This is the one thing the signal handler
// shares with the rest of the service.
std::atomic<bool> SIGNALLED{false};

// A handler may run in the middle of a malloc or a log call, so it does no more than store the
// flag. Logging and the stop itself follow in poll_until_stop(), up to about 100 ms later.
extern "C" void on_signal(int) {
  SIGNALLED.store(true, std::memory_order_release);
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets interrupted calls such as read() go on instead of failing with EINTR. A signal
  // therefore does not reliably break a blocked accept(), which is why the stop wakes the
  // listeners by connecting to them.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // With SIGPIPE ignored, writing to a client that has hung up fails with EPIPE. The default
  // action would end the whole process.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

namespace {

constexpr std::string_view kTarget = "tavo_daemon";
constexpr std::uint64_t kMaxL1Workers = 64;

// What run() owns next to Shared and lends to the scope's threads.
struct Lent {
  // Each root's watcher thread copies the two shared pointers, while the idle detector moves into
  // the scheduler thread, its one user.
  std::shared_ptr<const tavo_platform::Enumerator> enumerator;
  std::shared_ptr<tavo_platform::watch::Watcher> watcher;
  std::unique_ptr<tavo_platform::idle::IdleDetector> idle;
};

// Owner-only log, without following a link; a missing file is no error.
void tighten_log(const fs::path& path) {
  // Opening a FIFO for writing fails at once under O_NONBLOCK when it has no reader, so such a
  // file at this path cannot hold up the start. Checking and changing the mode through the
  // descriptor keeps both on the same file, even if the path is replaced in between.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0600);
  ::close(fd);
}

// One plain connection, closed at once: wakes the accept loop.
void poke(const fs::path& socket) {
  auto s = tavo_ipc::UnixStream::connect(socket);
  (void)s;
}

// The same for the HTTP listener at "127.0.0.1:{port}".
void poke_http(const std::optional<std::string>& addr) {
  if (!addr) return;
  const auto colon = addr->rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoul(addr->substr(colon + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd) (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::uint64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The threads of the scope, all joined before run() goes on.
class Scope {
 public:
  // Destroying a std::thread that is still joinable ends the process, so the destructor joins too.
  // After an explicit join() the list is empty and this does nothing.
  ~Scope() { join(); }
  template <class F>
  void spawn(F&& f) {
    // The std::thread constructor throws std::system_error when the system refuses a new thread;
    // run_scope() catches that.
    threads_.emplace_back(std::forward<F>(f));
  }
  void join() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// The user's home folder, canonical when that succeeds; empty when there is none.
fs::path home_folder() {
  auto home = config::home_dir();
  if (!home) return {};
  std::error_code ec;
  fs::path canonical = fs::canonical(*home, ec);
  return ec ? *home : canonical;
}

std::expected<void, Error> apply_sensitive(const config::Config& config,
                                           const tavo_core::store::sqlite::SqliteStore& store) {
  using tavo_core::sensitive::SensitiveMode;
  // Deny maps to Deny and every other configured mode to Outline. run() calls this before the
  // scope exists, so no worker is indexing under the former settings meanwhile.
  auto pipeline = tavo_core::index::pipeline::Pipeline(store, tavo_core::clock::shared_system_clock())
                      .with_sensitive(tavo_core::sensitive::Sensitive(
                          config.sensitive, config.sensitive_mode == config::SensitiveMode::Deny
                                                ? SensitiveMode::Deny
                                                : SensitiveMode::Outline));
  if (auto applied = pipeline.apply_sensitive(); !applied)
    return std::unexpected(Error(applied.error().message()).context("应用敏感目录配置"));
  return {};
}

// Runs the scope; an error only when a thread could not be created (the others are stopped).
std::expected<void, Error> run_scope(Shared& shared, server::Fd listener, std::optional<http::Prepared> web,
                                     Lent lent) {
  Scope scope;
  // The flag must be true before the two pokes: a listener woken earlier could still read false
  // and go back to waiting, and the join would then hang.
  const auto stop = [&] {
    shared.set_state(State::ShuttingDown);
    shared.shutdown.store(true);
    poke(shared.config.socket);
    poke_http(shared.http_addr);
    scope.join();
  };
  try {
    // The thread owns the listening descriptor from here on; the lambda is mutable so that it can
    // move it on into serve().
    scope.spawn([&shared, l = std::move(listener)]() mutable { server::serve(shared, std::move(l)); });
    if (web) {
      scope.spawn([&shared, w = std::move(*web)]() mutable {
        http::serve(shared, std::move(w.listener), std::move(w.token));
      });
    }
    shared.set_state(State::Reconciling);
    for (const fs::path& root : shared.config.roots) {
      // The root and both pointers are captured by value, so the thread does not depend on the
      // loop variable. A failing watcher is logged and ends its own thread; the other roots go on.
      scope.spawn([&shared, root, enumerator = lent.enumerator, watcher = lent.watcher] {
        if (auto done = watch_root(shared, root, enumerator, watcher); !done)
          log::error(kTarget, fmt::format("监听线程出错：{}", done.error().full()),
                     {{"root", root.string()}});
      });
    }
    if (shared.config.roots.empty()) log::warn(kTarget, "没有配置要索引的目录");
    scope.spawn([&shared] { ready_watch(shared); });
    // Called directly, as the download has its own detached thread. scope.join() does not wait for
    // that one, so both ways out call stop_model_download() as well.
    auto_download(shared);
    scope.spawn([&shared] {
      if (auto w = shared.store.warm_title_index(); !w)
        log::warn(kTarget, fmt::format("预热文件名索引失败：{}", w.error().message()));
    });
    scope.spawn([&shared] {
      if (auto w = shared.store.warm_vector_index(); !w)
        log::warn(kTarget, fmt::format("载入向量索引失败：{}", w.error().message()));
    });
    if (shared.config.bookmarks) scope.spawn([&shared] { bookmark_loop(shared); });
    scope.spawn(
        [&shared, idle = std::move(lent.idle)]() mutable { scheduler_loop(shared, std::move(idle)); });
    // A setting of 0 starts 1 worker, 8 starts 8, and 1000000 starts 64 with the warning below.
    const std::uint64_t workers = std::clamp<std::uint64_t>(shared.config.max_workers, 1, kMaxL1Workers);
    if (shared.config.max_workers > kMaxL1Workers)
      log::warn(kTarget, "建索引线程数超过上限，按上限启动",
                {{"max_workers", std::to_string(shared.config.max_workers)},
                 {"started", std::to_string(kMaxL1Workers)}});
    for (std::size_t i = 0; i < workers; ++i) scope.spawn([&shared, i] { l1_worker(shared, i); });
    scope.spawn([&shared] { l2_worker(shared); });
  } catch (const std::system_error& e) {
    // The threads created before the failure are already running and use `shared`, so they must be
    // stopped and joined before the error goes back to run().
    stop();
    stop_model_download(shared);
    return std::unexpected(Error(fmt::format("创建线程失败：{}", e.what())));
  }
  poll_until_stop(shared);
  stop();
  stop_model_download(shared);
  return {};
}

}  // namespace

// Blocks the thread that called run_scope() until one of three things happens: another thread sets
// `shutdown`, a signal arrives, or the model download is done. The last one also sets `restart`,
// which run() reads once the threads have been joined.
void poll_until_stop(Shared& shared) {
  while (!shared.shutdown.load()) {
    if (SIGNALLED.load(std::memory_order_acquire)) {
      log::info(kTarget, "收到退出信号");
      shared.shutdown.store(true);
      break;
    }
    if (model_downloaded(shared)) {
      log::info(kTarget, "模型下载完成，daemon 重启以启用语义检索");
      shared.restart.store(true);
      shared.shutdown.store(true);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Waits for the pending reconciles to reach zero, then for the configured hold time, and only then
// calls become_ready(). Both waits look at `shutdown` every 50 ms, so a stop is not held up by
// them.
void ready_watch(Shared& shared) {
  while (!shared.shutdown.load() && shared.pending_reconciles.load() != 0) std::this_thread::sleep_for(50ms);
  // The cap of 2^40 ms is about 34.8 years, or 1.1e18 ns. That still fits a signed 64-bit
  // nanosecond count, so the sum cannot overflow. A hold of 0 skips the second loop.
  const auto hold_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(
                                                               shared.config.hold_reconcile_ms, 1ull << 40));
  while (!shared.shutdown.load() && std::chrono::steady_clock::now() < hold_end)
    std::this_thread::sleep_for(50ms);
  // Either wait may have ended because of a stop, and become_ready() must not follow the
  // ShuttingDown state.
  if (shared.shutdown.load()) return;
  shared.become_ready();
}

std::expected<void, Error> run(config::Config config) {
  if (config.is_default_location()) TAVO_TRY(config::migrate_default_data_dir());
  install_signal_handlers();
  if (auto ec = create_private_dirs(config.socket.parent_path())) return std::unexpected(Error::system(ec));
  tighten_log(log_path(config));

  // Everything that touches the running service's files comes after the lock: log rotation,
  // binding the socket and opening the index. A second instance therefore leaves without
  // disturbing the first, and its exit counts as success.
  auto lock = server::instance_lock(config.socket, 10s);
  if (!lock) {
    if (lock.error().kind() == Error::Kind::AlreadyRunning) {
      log::info(kTarget, fmt::format("{}，本进程退出", lock.error().message()));
      return {};
    }
    return std::unexpected(std::move(lock.error()));
  }
  rotate_own_log(config.db);

  server::Fd listener = TAVO_TRY(server::bind(config.socket));
  // Remembers which file was bound, for the comparison before the unlink at the end.
  const std::optional<server::FileId> socket_id = server::file_id(config.socket);

  auto store = tavo_core::store::sqlite::SqliteStore::open(config.db);
  if (!store) {
    return std::unexpected(
        Error(store.error().message()).context(fmt::format("打开索引库 {}", config.db.string())));
  }
  // The store repairs, from here to apply_sensitive(), run while no scope thread exists, so
  // workers start on sources that match the configuration and on recovered jobs.
  if (auto moved = tavo_core::index::roots::retarget_sources(*store, config.roots); !moved) {
    return std::unexpected(Error(moved.error().message()));
  } else if (*moved != tavo_core::index::roots::RetargetReport{}) {
    log::info(kTarget, "目录来源已对齐配置", {{"report", tavo_core::index::roots::debug_string(*moved)}});
  }
  if (auto recovered = store->recover_interrupted(); !recovered) {
    return std::unexpected(Error(recovered.error().message()));
  } else if (*recovered > 0) {
    log::info(kTarget, "恢复中断的任务", {{"recovered", std::to_string(*recovered)}});
  }
  TAVO_TRY(apply_sensitive(config, *store));
  // Must come before `config` and `*store` are moved into Shared below, since it reads both.
  Embedders embedders = TAVO_TRY(choose_embedders(config, *store));

  std::optional<http::Prepared> web;
  if (config.http_port) web = TAVO_TRY(http::prepare(config.db, *config.http_port));

  // A copy, because the clean-up after the scope needs the path and `config` is moved away two
  // lines further on.
  const fs::path socket = config.socket;
  const fs::path home = home_folder();
  auto shared = std::make_shared<Shared>(std::move(config), std::move(*store));
  // Shared is filled in before run_scope() starts its threads, so these plain writes need no lock.
  shared->embedder = std::move(embedders.embedder);
  shared->second_embedder = std::move(embedders.second_embedder);
  shared->embedder_error = std::move(embedders.embedder_error);
  // Needed by poke_http() at the stop: without the address the HTTP listener would not be woken.
  if (web) shared->http_addr = web->addr;
  shared->prioritizer = tavo_core::sched::priority::Prioritizer::for_home(home);
  // The fetcher ends a fetch under way when the service stops; the flag lives in Shared, which
  // outlives the provider.
  shared->bookmark_content = std::make_shared<const tavo_connectors::bookmark::BookmarkContent>(
      shared->config.fetch,
      std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), &shared->shutdown));
  shared->started_at = unix_now();
  shared->handler = server::request_handler();

  Lent lent;
  lent.enumerator = tavo_platform::default_enumerator(shared->rules);
  lent.watcher = test_watch_failures::wrap(tavo_platform::watch::default_watcher(
      std::make_shared<const tavo_platform::rules::ExcludeRules>(shared->rules)));
  lent.idle = idle_detector(shared->config);

  // Returns after the scope's threads have been joined, so none of them uses Shared or the socket
  // during the steps below.
  auto scoped = run_scope(*shared, std::move(listener), std::move(web), std::move(lent));

  if (socket_id) {
    auto now = server::file_id(socket);
    // The path may by now name a socket that another process created. Comparing the file identity
    // leaves that one in place.
    if (now && *now == *socket_id) ::unlink(socket.c_str());
  }
  // Checked after the unlink, so a failed start of the threads does not leave the socket file
  // behind.
  if (!scoped) return scoped;
  if (shared->restart.load()) {
    // The instance lock is given up first, so that the restarted service does not find it taken.
    // Should restart_self() return, run() ends like a normal stop.
    lock->reset();
    restart_self();
  }
  log::info(kTarget, "daemon 已退出");
  return {};
}

}  // namespace tavo_daemon
