// Root watchers: one thread per configured root.
//
// A pass compares the root with the store (the Linux watcher cannot replay, so every start
// compares the whole tree), queues the backlog and then follows the change stream until the root
// goes offline (new pass) or the stream ends; without a stream it polls the daily comparison, or
// waits for a missing or unmounted root to come back. A failed watch start and a store error both
// retry the pass after a delay that doubles up to 10 minutes: a store that fails for a while
// (a full disk, a locked database) must not leave the root unwatched until the next restart.
//
// Readiness: the first pass lowers Shared::pending_reconciles once when it ends, however it ends
// (compared, failed to watch, store error, shutdown), so the service becomes Ready even when a
// root cannot be compared.

#include <algorithm>
#include <thread>

#include "engine_common.hpp"
#include "tavo_core/index/live.hpp"
#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/index/reconcile.hpp"
#include "tavo_daemon/engine.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_platform/memory.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon {

namespace fs = std::filesystem;
namespace log = tavo_platform::log;
namespace reconcile = tavo_core::index::reconcile;
namespace tpw = tavo_platform::watch;
using namespace std::chrono_literals;
using tavo_core::index::live::LiveIndexer;
using tavo_core::index::live::LiveReport;
using tavo_core::store::StoreError;
using Store = tavo_core::store::sqlite::SqliteStore;
using Pipeline = tavo_core::index::pipeline::Pipeline<Store>;

namespace {

constexpr std::string_view kTarget = "tavo_daemon::watch";
constexpr auto kMaxRetry = 600s;
constexpr auto kAbsentWait = 30s;
constexpr auto kPollEvery = 5s;
constexpr std::uint64_t kDiffStep = 2000;

// The service's one enumerator, lent to every root's live indexer.
class SharedEnumerator final : public tavo_platform::Enumerator {
 public:
  explicit SharedEnumerator(std::shared_ptr<const tavo_platform::Enumerator> inner)
      : inner_(std::move(inner)) {}
  tavo_platform::Stream<tavo_platform::FileMeta> enumerate(const fs::path& root) const override {
    return inner_->enumerate(root);
  }
  tavo_platform::Stream<tavo_platform::FileMeta> enumerate_noting(
      const fs::path& root, std::shared_ptr<tavo_platform::UnlistedFolders> unlisted) const override {
    return inner_->enumerate_noting(root, std::move(unlisted));
  }

 private:
  std::shared_ptr<const tavo_platform::Enumerator> inner_;
};

// Lowers the pending count once: at the end of the first pass, or when the thread ends first.
class PendingOnce {
 public:
  explicit PendingOnce(std::atomic<std::size_t>& n) : n_(n) {}
  ~PendingOnce() { lower(); }
  void lower() {
    if (!done_) n_.fetch_sub(1);
    done_ = true;
  }

 private:
  std::atomic<std::size_t>& n_;
  bool done_ = false;
};

std::string root_text(const fs::path& root) {
  return tavo_platform::utf8::to_lossy(root.native());
}

bool any(const LiveReport& r) {
  return r.created || r.updated || r.requeued || r.renamed || r.deleted || r.subtree_rescans ||
         r.full_rescans || r.offline;
}

enum class PassEnd { Next, WatchFailed, Absent, Stop };

class RootWatcher {
 public:
  RootWatcher(Shared& shared, fs::path root, std::shared_ptr<const tavo_platform::Enumerator> enumerator,
              std::shared_ptr<tpw::Watcher> watcher)
      : shared_(shared),
        root_(std::move(root)),
        enumerator_(std::move(enumerator)),
        watcher_(std::move(watcher)),
        pending_(shared.pending_reconciles),
        configured_(watch_retry_delay()),
        delay_(configured_) {}

  std::expected<void, Error> run() {
    while (!shared_.shutdown.load()) {
      auto end = pass();
      if (!end) {
        log::error(kTarget, fmt::format("监听线程出错：{}", end.error().message()),
                   {{"root", root_.string()}});
        pending_.lower();
        retry_wait();
        continue;
      }
      pending_.lower();
      switch (*end) {
        case PassEnd::Stop:
          return {};
        case PassEnd::WatchFailed:
          log::warn(kTarget, "监听没开起来，稍后重试",
                    {{"root", root_.string()}, {"retry_secs", std::to_string(delay_.count())}});
          retry_wait();
          continue;
        case PassEnd::Absent:
          delay_ = configured_;
          sleep_unless_shutdown(shared_, kAbsentWait);
          continue;
        case PassEnd::Next:
          delay_ = configured_;
          continue;
      }
    }
    return {};
  }

 private:
  void retry_wait() {
    sleep_unless_shutdown(shared_, delay_);
    delay_ = std::min<std::chrono::seconds>(delay_ * 2, kMaxRetry);
  }

  // The source, the live indexer and the backlog pipeline, made once the store answers.
  std::expected<void, StoreError> prepare() {
    if (live_) return {};
    auto source = shared_.store.ensure_source("fs", root_text(root_));
    if (!source) return std::unexpected(source.error());
    live_ = std::make_unique<LiveIndexer>(shared_.store, *source, root_, shared_.rules,
                                          std::make_unique<SharedEnumerator>(enumerator_),
                                          tavo_core::clock::shared_system_clock());
    live_->prioritizer = shared_.prioritizer;
    pipeline_ = std::make_unique<Pipeline>(shared_.store, tavo_core::clock::shared_system_clock());
    pipeline_->prioritizer = shared_.prioritizer;
    return {};
  }

  std::expected<PassEnd, StoreError> pass() {
    if (auto ready = prepare(); !ready) return std::unexpected(ready.error());
    std::optional<tpw::ChangeStream> stream;
    bool failed_to_watch = false;
    bool offline = false;
    if (watcher_) {
      auto started = reconcile::startup(*live_, *watcher_);
      if (!started) return std::unexpected(started.error());
      stream = std::move(started->first);
      const reconcile::StartupReport& report = started->second;
      // With a stream the comparison has logged its own line.
      if (!stream)
        log::info(kTarget, "启动对账完成",
                  {{"root", root_.string()}, {"report", reconcile::debug_string(report)}});
      failed_to_watch = report.history == reconcile::History::WatchFailed;
      offline = report.offline;
    } else {
      auto report = live_->full_reconcile();
      if (!report) return std::unexpected(report.error());
      offline = report->offline;
      log::info(kTarget, "全量差集完成",
                {{"root", root_.string()}, {"report", tavo_core::index::live::debug_string(*report)}});
    }
    if (auto queued = pipeline_->enqueue_backlog(); !queued) return std::unexpected(queued.error());
    give_back_memory();
    pending_.lower();
    if (failed_to_watch) return PassEnd::WatchFailed;
    if (stream) return streaming(*stream);
    // A root found missing or unmounted is compared again after the wait, even when it is back
    // already: polling only runs the daily comparison and would leave it offline until then.
    if (offline) return PassEnd::Absent;
    if (live_->root_present()) return polling();
    return PassEnd::Absent;
  }

  std::expected<void, StoreError> finished_periodic(const reconcile::PeriodicTick& tick) {
    if (!std::holds_alternative<reconcile::tick::Finished>(tick)) return {};
    auto queued = pipeline_->enqueue_backlog();
    if (!queued) return std::unexpected(queued.error());
    give_back_memory();
    return {};
  }

  // A whole-tree comparison holds an entry per stored item (hundreds of MiB for a million
  // files) in many small blocks; freed, they stay in the allocator's heap unless it is asked to
  // return them, and an idle service would keep that memory for good.
  static void give_back_memory() { tavo_platform::memory::give_back_free_pages(); }

  std::expected<PassEnd, StoreError> streaming(tpw::ChangeStream& stream) {
    const auto detector = idle_detector(shared_.config);
    reconcile::Periodic periodic(kDiffStep);
    while (!shared_.shutdown.load()) {
      auto first = stream.recv_timeout(250ms);
      if (first) {
        std::vector<tpw::Change> changes{std::move(first->change)};
        tpw::Cursor last = first->cursor;
        for (auto more = stream.rx.try_recv(); more; more = stream.rx.try_recv()) {
          changes.push_back(std::move(more->change));
          last = more->cursor;
        }
        if (live_->push_batch(changes)) {
          if (auto saved = reconcile::save_cursor(shared_.store, live_->source_id(), last); !saved)
            return std::unexpected(saved.error());
        }
      } else if (first.error() == tpw::RecvError::Disconnected) {
        return PassEnd::Stop;
      }
      const bool reindex = shared_.reindex.exchange(false);
      if (reindex) {
        log::info(kTarget, "重建索引：重新比对整个目录", {{"root", root_.string()}});
        if (auto n = live_->reindex(); !n) return std::unexpected(n.error());
      }
      auto flushed = live_->flush_due();
      if (!flushed) return std::unexpected(flushed.error());
      if (flushed->offline) return PassEnd::Next;
      if (reindex) {
        if (auto queued = pipeline_->enqueue_backlog(); !queued) return std::unexpected(queued.error());
      }
      if (any(*flushed))
        log::debug(kTarget, "变更已处理", {{"report", tavo_core::index::live::debug_string(*flushed)}});
      auto tick = periodic.tick(*live_, *detector);
      if (!tick) return std::unexpected(tick.error());
      if (auto done = finished_periodic(*tick); !done) return std::unexpected(done.error());
    }
    return PassEnd::Stop;
  }

  std::expected<PassEnd, StoreError> polling() {
    const AlwaysIdleForPeriodic idle;
    reconcile::Periodic periodic(kDiffStep);
    while (!shared_.shutdown.load()) {
      auto tick = periodic.tick(*live_, idle);
      if (!tick) return std::unexpected(tick.error());
      if (auto done = finished_periodic(*tick); !done) return std::unexpected(done.error());
      sleep_unless_shutdown(shared_, kPollEvery);
    }
    return PassEnd::Stop;
  }

  Shared& shared_;
  fs::path root_;
  std::shared_ptr<const tavo_platform::Enumerator> enumerator_;
  std::shared_ptr<tpw::Watcher> watcher_;
  PendingOnce pending_;
  std::chrono::seconds configured_;
  std::chrono::seconds delay_;
  std::unique_ptr<LiveIndexer> live_;
  std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace

std::chrono::seconds watch_retry_delay() {
  return detail::env_seconds("TAVO_WATCH_RETRY_SECS", 10s);
}

namespace test_watch_failures {

FailFirst::FailFirst(std::unique_ptr<tpw::Watcher> inner, std::size_t count)
    : inner_(std::move(inner)), left_(count) {}

std::expected<std::optional<std::string>, tavo_platform::PlatformError> FailFirst::journal_id(
    const fs::path& root) const {
  return inner_->journal_id(root);
}

tpw::Cursor FailFirst::current_cursor() const {
  return inner_->current_cursor();
}

bool FailFirst::supports_replay() const {
  return inner_->supports_replay();
}

std::expected<tpw::ChangeStream, tavo_platform::PlatformError> FailFirst::watch(
    const std::vector<fs::path>& roots, std::optional<tpw::Cursor> since) {
  std::size_t left = left_.load();
  while (left > 0) {
    if (left_.compare_exchange_weak(left, left - 1))
      return std::unexpected(tavo_platform::PlatformError::library("FSEventStreamStart 失败（测试）"));
  }
  return inner_->watch(roots, since);
}

std::unique_ptr<tpw::Watcher> wrap(std::unique_ptr<tpw::Watcher> watcher) {
  if (!watcher) return watcher;
  const char* raw = std::getenv("TAVO_TEST_WATCH_FAIL");
  if (raw == nullptr || !tavo_platform::utf8::is_valid(raw)) return watcher;
  const auto n = config::parse_number(raw, SIZE_MAX);
  if (!n || *n == 0) return watcher;
  return std::make_unique<FailFirst>(std::move(watcher), static_cast<std::size_t>(*n));
}

}  // namespace test_watch_failures

tavo_platform::idle::SystemSignals AlwaysIdleForPeriodic::signals() const {
  tavo_platform::idle::SystemSignals s;
  s.idle = tavo_platform::idle::kIdleWithoutDisplay;
  s.on_ac_power = true;
  return s;
}

std::expected<void, Error> watch_root(Shared& shared, const fs::path& root,
                                      std::shared_ptr<const tavo_platform::Enumerator> enumerator,
                                      std::shared_ptr<tpw::Watcher> watcher) {
  RootWatcher w(shared, root, std::move(enumerator), std::move(watcher));
  return w.run();
}

}  // namespace tavo_daemon
