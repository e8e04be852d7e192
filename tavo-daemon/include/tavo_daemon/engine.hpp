// The indexing engine of the service: the embedders and the model download, the scheduler, the
// level-1 and level-2 workers, one watcher per root and the bookmark loop. Each loop borrows the
// shared record, looks at Shared::shutdown at least once a second and returns when it is set.
// Between the loops there are no queues: work passes through the store and Shared's flags.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tavo_core/index/pipeline.hpp"
#include "tavo_daemon/config.hpp"
#include "tavo_daemon/error.hpp"
#include "tavo_daemon/shared.hpp"
#include "tavo_platform/enumerator.hpp"
#include "tavo_platform/idle.hpp"
#include "tavo_platform/watch.hpp"

namespace tavo_daemon {

// ---- embedders and model download ----

// The embedders chosen once at start.
struct Embedders {
  std::shared_ptr<tavo_models::Embedder> embedder;         // the configured model's, or none
  std::shared_ptr<tavo_models::Embedder> second_embedder;  // the stored vectors' model during a switch
  std::optional<std::string> embedder_error;               // why there is no embedder
};

// TAVO_EMBEDDER: "fake" → "fake@v1", "fake:ID" → ID (possibly empty), anything else none.
std::optional<std::string> test_embedder_id();
// TAVO_EMBEDDER_IDLE_SECS, else 300 s.
std::chrono::seconds embedder_idle_time();

// The test embedder, or the configured model's lazily loaded one when its files pass the check,
// and a second one for the store's current model when that differs. Only a failing read of the
// store's current model is an error. A usable model clears the no-download-loop record.
std::expected<Embedders, Error> choose_embedders(const config::Config& config,
                                                 const tavo_core::store::sqlite::SqliteStore& store);

// Starts the download of the configured model on a thread of its own ("model-download") unless
// an index embedder exists (a test embedder included: it never downloads) or a download runs or
// has finished. The error is a text ("找不到模型目录", or the system's when no thread starts).
std::expected<void, std::string> start_model_download(Shared& shared);
// Whether the download state is "done".
bool model_downloaded(Shared& shared);
// The automatic download of a start without an index embedder: only for a model other than the
// default one, and only when no earlier automatic download of it has completed (the record on
// disk, see below); a refusal is logged.
void auto_download(Shared& shared);
// Asks a running download to stop and waits for its thread (at most `wait`).
void stop_model_download(Shared& shared, std::chrono::milliseconds wait = std::chrono::seconds(10));
// The record that a download of `spec` completed: a file in the models folder. While it exists
// and the files are still unusable, starts do not download again by themselves.
std::filesystem::path download_record(const std::filesystem::path& models_dir,
                                      const tavo_models::ModelSpec& spec);

// ---- scheduler ----

namespace idle {
// Always: no battery, `idle_secs` seconds since the last input, load 0, on external power.
class Fixed final : public tavo_platform::idle::IdleDetector {
 public:
  explicit Fixed(std::uint64_t idle_secs) : idle_secs_(idle_secs) {}
  tavo_platform::idle::SystemSignals signals() const override;

 private:
  std::uint64_t idle_secs_;
};
}  // namespace idle

// Fixed over Config::idle_secs when set, else the platform's detector.
std::unique_ptr<tavo_platform::idle::IdleDetector> idle_detector(const config::Config& config);

// One planning step: stores the signals, the worker plan and the throttle (0.1 while the user is
// active outside aggressive mode, else 1.0) into Shared, the locks taken one after the other.
void plan_pass(Shared& shared, const tavo_platform::idle::SystemSignals& signals);

// Once a second: plan_pass, releasing an idle model, putting back stuck jobs, rotating the log,
// idle-time maintenance and the re-check of cloud-only files.
void scheduler_loop(Shared& shared, std::unique_ptr<tavo_platform::idle::IdleDetector> detector);

// ---- workers ----

// The pause after a level-1 step of `step` at throttle `factor` (clamped to [0.01, 1]):
// step × (1/x − 1), at most 2 s; none at 1.
std::chrono::nanoseconds throttle_pause(float factor, std::chrono::nanoseconds step);

// A level-1 worker: works in Ready, unpaused, while `index` is below the planned worker count.
void l1_worker(Shared& shared, std::size_t index);
// The level-2 worker: returns at once without an embedder; works in Ready, unpaused, while the
// plan allows it.
void l2_worker(Shared& shared);

// ---- root watchers ----

// TAVO_WATCH_RETRY_SECS, else 10 s.
std::chrono::seconds watch_retry_delay();

namespace test_watch_failures {
// Fails the first `count` watch attempts (over every root) with "FSEventStreamStart 失败（测试）".
class FailFirst final : public tavo_platform::watch::Watcher {
 public:
  FailFirst(std::unique_ptr<tavo_platform::watch::Watcher> inner, std::size_t count);
  std::expected<std::optional<std::string>, tavo_platform::PlatformError> journal_id(
      const std::filesystem::path& root) const override;
  tavo_platform::watch::Cursor current_cursor() const override;
  bool supports_replay() const override;
  std::expected<tavo_platform::watch::ChangeStream, tavo_platform::PlatformError> watch(
      const std::vector<std::filesystem::path>& roots,
      std::optional<tavo_platform::watch::Cursor> since) override;

 private:
  std::unique_ptr<tavo_platform::watch::Watcher> inner_;
  std::atomic<std::size_t> left_;
};

// `watcher` wrapped in FailFirst when TAVO_TEST_WATCH_FAIL holds a number ≥ 1 (and a watcher is
// given); unchanged otherwise.
std::unique_ptr<tavo_platform::watch::Watcher> wrap(std::unique_ptr<tavo_platform::watch::Watcher> watcher);
}  // namespace test_watch_failures

// The polling mode's detector: the long idle of a machine without a display, on external power.
class AlwaysIdleForPeriodic final : public tavo_platform::idle::IdleDetector {
 public:
  tavo_platform::idle::SystemSignals signals() const override;
};

// One root's life: start-up comparison, then its change stream (or polling), the daily idle
// comparison, retries with a doubling delay. A store error is logged and the pass retried after
// the current delay. Lowers Shared::pending_reconciles exactly once, however it ends. Success
// when it ends on shutdown or because the change stream ended.
std::expected<void, Error> watch_root(Shared& shared, const std::filesystem::path& root,
                                      std::shared_ptr<const tavo_platform::Enumerator> enumerator,
                                      std::shared_ptr<tavo_platform::watch::Watcher> watcher);

// ---- bookmarks ----

// TAVO_BOOKMARK_SYNC_SECS, else 30 s.
std::chrono::seconds bookmark_sync_interval();
// One pass of the bookmark loop: synchronise every bookmark file found under
// Config::library_dir, delete the items of files the file system says are gone, and, on the
// first pass or after a change, queue the backlog and count the duplicate groups. A sync error
// text is logged once per life of the object.
class BookmarkSync {
 public:
  explicit BookmarkSync(Shared& shared);
  ~BookmarkSync();
  void pass();

 private:
  Shared& shared_;
  std::unique_ptr<tavo_core::index::pipeline::Pipeline<tavo_core::store::sqlite::SqliteStore>> pipeline_;
  std::set<std::string> reported_;
  bool first_ = true;
};

// BookmarkSync::pass every interval until shutdown.
void bookmark_loop(Shared& shared);

// ---- helpers ----

// Sleeps `total` in 100 ms slices; false when Shared::shutdown ended it early.
bool sleep_unless_shutdown(const Shared& shared, std::chrono::nanoseconds total);

}  // namespace tavo_daemon
