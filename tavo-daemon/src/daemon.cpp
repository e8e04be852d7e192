// run(): the start-up steps in their fixed order, the thread scope, the orderly stop.
//
// The scope runs the socket server, the readiness watcher and the vector-index warm-up. The
// steps and threads that belong to the indexing engine (pointing the sources at the roots,
// applying the sensitive folders, the embedders, the HTTP interface, the root watchers, the
// bookmark loop, the scheduler and the workers) join at the places marked "engine:" below.
#include "tavo_daemon/daemon.hpp"

#include <errno.h>
#include <fcntl.h>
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
#include "tavo_daemon/handlers.hpp"
#include "tavo_daemon/logging.hpp"
#include "tavo_daemon/server.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_daemon {

namespace fs = std::filesystem;
namespace log = tavo_platform::log;
using namespace std::chrono_literals;

std::atomic<bool> SIGNALLED{false};

extern "C" void on_signal(int) {
  SIGNALLED.store(true, std::memory_order_release);
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

namespace {

constexpr std::string_view kTarget = "tavo_daemon";

// Owner-only log, without following a link; a missing file is no error.
void tighten_log(const fs::path& path) {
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

std::uint64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The threads of the scope, all joined before run() goes on.
class Scope {
 public:
  ~Scope() { join(); }
  template <class F>
  void spawn(F&& f) {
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

void poll_until_stop(Shared& shared) {
  while (!shared.shutdown.load()) {
    if (SIGNALLED.load(std::memory_order_acquire)) {
      log::info(kTarget, "收到退出信号");
      shared.shutdown.store(true);
      break;
    }
    // engine: a finished model download sets restart, then shutdown, here.
    std::this_thread::sleep_for(100ms);
  }
}

// Runs the scope; an error only when a thread could not be created (the others are stopped).
std::expected<void, Error> run_scope(Shared& shared, server::Fd listener) {
  Scope scope;
  const auto stop = [&] {
    shared.set_state(State::ShuttingDown);
    shared.shutdown.store(true);
    poke(shared.config.socket);
    scope.join();
  };
  try {
    scope.spawn([&shared, l = std::move(listener)]() mutable { server::serve(shared, std::move(l)); });
    // engine: the HTTP server.
    shared.set_state(State::Reconciling);
    // engine: one root watcher per root. Until they exist, no root has a comparison to wait for.
    for (std::size_t i = 0; i < shared.config.roots.size(); ++i) shared.pending_reconciles.fetch_sub(1);
    if (shared.config.roots.empty()) log::warn(kTarget, "没有配置要索引的目录");
    scope.spawn([&shared] { ready_watch(shared); });
    // engine: the automatic model download.
    scope.spawn([&shared] {
      if (auto w = shared.store.warm_vector_index(); !w)
        log::warn(kTarget, fmt::format("载入向量索引失败：{}", w.error().message()));
    });
    // engine: the bookmark loop, the scheduler, the level-1 and level-2 workers.
  } catch (const std::system_error& e) {
    stop();
    return std::unexpected(Error(fmt::format("创建线程失败：{}", e.what())));
  }
  poll_until_stop(shared);
  stop();
  return {};
}

}  // namespace

void ready_watch(Shared& shared) {
  while (!shared.shutdown.load() && shared.pending_reconciles.load() != 0) std::this_thread::sleep_for(50ms);
  const auto hold_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(
                                                               shared.config.hold_reconcile_ms, 1ull << 40));
  while (!shared.shutdown.load() && std::chrono::steady_clock::now() < hold_end)
    std::this_thread::sleep_for(50ms);
  if (shared.shutdown.load()) return;
  shared.become_ready();
}

std::expected<void, Error> run(config::Config config) {
  if (config.is_default_location()) TAVO_TRY(config::migrate_default_data_dir());
  install_signal_handlers();
  if (auto ec = create_private_dirs(config.socket.parent_path())) return std::unexpected(Error::system(ec));
  tighten_log(log_path(config));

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
  const std::optional<server::FileId> socket_id = server::file_id(config.socket);

  auto store = tavo_core::store::sqlite::SqliteStore::open(config.db);
  if (!store) {
    return std::unexpected(
        Error(store.error().message()).context(fmt::format("打开索引库 {}", config.db.string())));
  }
  // engine: point the sources at the configured roots (retarget_sources).
  if (auto recovered = store->recover_interrupted(); !recovered) {
    return std::unexpected(Error(recovered.error().message()));
  } else if (*recovered > 0) {
    log::info(kTarget, "恢复中断的任务", {{"recovered", std::to_string(*recovered)}});
  }
  // engine: apply the sensitive folders to the stored items; choose the embedders; the HTTP
  // interface's token and listener.

  const fs::path socket = config.socket;
  auto shared = std::make_shared<Shared>(std::move(config), std::move(*store));
  shared->started_at = unix_now();
  shared->handler = server::request_handler();
  // engine: the exclusion rules and the prioritizer for the home folder, the enumerator, the
  // watcher and the idle detector.

  auto scoped = run_scope(*shared, std::move(listener));

  if (socket_id) {
    auto now = server::file_id(socket);
    if (now && *now == *socket_id) ::unlink(socket.c_str());
  }
  if (!scoped) return scoped;
  if (shared->restart.load()) {
    lock->reset();
    restart_self();
  }
  log::info(kTarget, "daemon 已退出");
  return {};
}

}  // namespace tavo_daemon
