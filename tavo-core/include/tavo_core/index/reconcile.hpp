// Start-up and periodic reconciliation of one folder root.
//
// `startup` brings the root's items in line with the disk before the live indexer takes over and
// hands back a change stream that continues exactly where it looked: it replays the events since
// the stored cursor where the watcher can, and then always compares the whole root with the
// store. (The Linux watcher cannot replay: the verdict is `Unsupported`, `ReplayDone` arrives at
// once, and every start is a whole-root comparison.) `Periodic` repeats the whole-root comparison
// once a day while the user is idle, in bounded steps between the live indexer's flushes.
//
// Per-source keys (source id in decimal): "source.{}.l0_state" ("reconciling", "ready",
// "offline"), "source.{}.watch_cursor", "source.{}.watch_journal",
// "source.{}.last_full_reconcile_at" (Unix seconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tavo_core/index/live.hpp"
#include "tavo_platform/idle.hpp"
#include "tavo_platform/watch.hpp"

namespace tavo_core::index::reconcile {

using live::LiveIndexer;
using live::LiveReport;
using store::StoreError;

namespace keys {
std::string state(std::int64_t source_id);
std::string cursor(std::int64_t source_id);
std::string journal(std::int64_t source_id);
std::string last_full_reconcile_at(std::int64_t source_id);
}  // namespace keys

// The verdict on the stored event history.
enum class History { Valid, NoCursor, Unsupported, JournalChanged, Dropped, Timeout, WatchFailed };
std::string_view debug_string(History h);

struct StartupReport {
  History history = History::NoCursor;
  LiveReport replay;  // what the replay applied; zero when nothing was replayed
  LiveReport diff;    // the whole-root comparison
  bool offline = false;
  std::chrono::nanoseconds elapsed{0};
};
std::string debug_string(const StartupReport& r);

// How long a replay may take before it is given up for the whole-root comparison.
inline constexpr std::chrono::seconds kReplayWait{30};

// A stored cursor: an unsigned decimal, "+" allowed; none for anything else or an overflow.
std::optional<tavo_platform::watch::Cursor> parse_cursor(std::string_view text);

// Runs the start-up reconciliation of the live indexer's root. The stream is absent when the
// root is missing or the watch could not be opened (the latter after a whole-root comparison,
// reported as `WatchFailed`; the caller retries later).
std::expected<std::pair<std::optional<tavo_platform::watch::ChangeStream>, StartupReport>, StoreError>
startup(LiveIndexer& live, tavo_platform::watch::Watcher& watcher);

// The start-up's ending without a stream: forget the hints, compare the whole root, write the
// last-comparison and state keys.
std::expected<std::pair<std::optional<tavo_platform::watch::ChangeStream>, StartupReport>, StoreError>
finish_without_watch(LiveIndexer& live, std::chrono::steady_clock::time_point started);

std::expected<void, StoreError> save_cursor(const store::sqlite::SqliteStore& store, std::int64_t source_id,
                                            tavo_platform::watch::Cursor cursor);
// Writes the last-comparison key with the clock's current time.
std::expected<void, StoreError> mark_done(LiveIndexer& live);

namespace tick {
struct NotDue {};
struct NotIdle {};
struct Paused {};
struct InProgress {
  std::uint64_t visited = 0;
};
struct Finished {
  LiveReport report;
};
}  // namespace tick
using PeriodicTick =
    std::variant<tick::NotDue, tick::NotIdle, tick::Paused, tick::InProgress, tick::Finished>;

// The daily whole-root comparison, advanced one bounded step per call while the user is idle.
class Periodic {
 public:
  static constexpr std::int64_t kInterval = 86400;
  static constexpr std::int64_t kIdleSeconds = 60;

  explicit Periodic(std::uint64_t batch) : batch_(batch) {}

  bool in_progress() const { return run_.has_value(); }
  std::expected<PeriodicTick, StoreError> tick(LiveIndexer& live,
                                               const tavo_platform::idle::IdleDetector& idle);

 private:
  std::optional<live::DiffRun> run_;
  std::uint64_t batch_;
};

}  // namespace tavo_core::index::reconcile
