// Start-up and periodic reconciliation (see reconcile.hpp).
#include "tavo_core/index/reconcile.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "tavo_platform/log.hpp"

namespace tavo_core::index::reconcile {

namespace tp = tavo_platform;
namespace wc = tavo_platform::watch::change;
using Started = std::pair<std::optional<tp::watch::ChangeStream>, StartupReport>;

namespace {

constexpr std::string_view kTarget = "tavo_core::index::reconcile";

// Reads a signed decimal number and accepts it only if the whole text is used. The sign is taken
// off by hand because from_chars does not accept a plus, and the digits are parsed as unsigned. A
// text like "12x" gives nullopt, which Periodic::tick treats as no earlier run.
std::optional<std::int64_t> parse_time(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (v > max + 1) return std::nullopt;
    // The smallest int64 has a magnitude of max + 1, which does not fit in int64 before negation,
    // so it is returned directly.
    return v == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  }
  if (v > max) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

StoreError io_error(const tp::PlatformError& e) {
  return StoreError::io(e.code(), e.message());
}

std::expected<void, StoreError> set_state(LiveIndexer& live, std::string_view state) {
  return live.store().set_meta(keys::state(live.source_id()), state);
}

}  // namespace

namespace keys {
// These keys name persisted values, for example "source.7.l0_state" for source 7. Changing a
// format makes values stored under the old key unreachable.
std::string state(std::int64_t id) {
  return fmt::format("source.{}.l0_state", id);
}
std::string cursor(std::int64_t id) {
  return fmt::format("source.{}.watch_cursor", id);
}
std::string journal(std::int64_t id) {
  return fmt::format("source.{}.watch_journal", id);
}
std::string last_full_reconcile_at(std::int64_t id) {
  return fmt::format("source.{}.last_full_reconcile_at", id);
}
}  // namespace keys

std::string_view debug_string(History h) {
  switch (h) {
    case History::Valid:
      return "Valid";
    case History::NoCursor:
      return "NoCursor";
    case History::Unsupported:
      return "Unsupported";
    case History::JournalChanged:
      return "JournalChanged";
    case History::Dropped:
      return "Dropped";
    case History::Timeout:
      return "Timeout";
    case History::WatchFailed:
      return "WatchFailed";
  }
  return "?";
}

std::string debug_string(const StartupReport& r) {
  return fmt::format("StartupReport {{ history: {}, replay: {}, diff: {}, offline: {}, elapsed: {}ms }}",
                     debug_string(r.history), live::debug_string(r.replay), live::debug_string(r.diff),
                     r.offline, std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed).count());
}

// Accepts "42" and "+42" but not "42x" or an empty text. startup treats an unreadable cursor like
// a missing one and does not replay.
std::optional<tp::watch::Cursor> parse_cursor(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  tp::watch::Cursor v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::expected<void, StoreError> save_cursor(const store::sqlite::SqliteStore& store, std::int64_t source_id,
                                            tp::watch::Cursor cursor) {
  return store.set_meta(keys::cursor(source_id), std::to_string(cursor));
}

// Stores the time from which Periodic::tick measures its interval. Call it only after a full
// reconcile has succeeded, or the next one is put off without cause.
std::expected<void, StoreError> mark_done(LiveIndexer& live) {
  return live.store().set_meta(keys::last_full_reconcile_at(live.source_id()),
                               std::to_string(live.clock().now()));
}

// Ends startup when no stream could be opened: pending changes are dropped and the full diff alone
// brings the index up to date. The cursor and journal are not written, so the next start can still
// replay from the old position. The caller gets no stream.
std::expected<Started, StoreError> finish_without_watch(LiveIndexer& live,
                                                        std::chrono::steady_clock::time_point started) {
  if (auto done = live.clear_pending(); !done) return std::unexpected(done.error());
  auto diff = live.full_reconcile();
  if (!diff) return std::unexpected(diff.error());
  if (auto done = mark_done(live); !done) return std::unexpected(done.error());
  if (auto done = set_state(live, diff->offline ? "offline" : "ready"); !done)
    return std::unexpected(done.error());
  StartupReport report;
  report.history = History::WatchFailed;
  report.diff = *diff;
  report.offline = diff->offline;
  report.elapsed = std::chrono::steady_clock::now() - started;
  return Started{std::nullopt, report};
}

// Runs in a fixed order: restore pending changes, judge the stored history, note the cursor, open
// the stream, drain the replay, do a full diff, then save the cursor. Apart from outright errors
// the full diff runs on every path; the verdict only decides whether replayed events are applied
// before it.
std::expected<Started, StoreError> startup(LiveIndexer& live, tp::watch::Watcher& watcher) {
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t id = live.source_id();
  const auto& store = live.store();
  if (auto done = set_state(live, "reconciling"); !done) return std::unexpected(done.error());

  // With the root absent, nothing is watched, and cursor, journal and reconcile time stay
  // untouched for a later start.
  if (!live.root_present()) {
    auto diff = live.full_reconcile();
    if (!diff) return std::unexpected(diff.error());
    if (auto done = set_state(live, "offline"); !done) return std::unexpected(done.error());
    StartupReport report;
    report.history = History::NoCursor;
    report.offline = true;
    report.elapsed = std::chrono::steady_clock::now() - started;
    return Started{std::nullopt, report};
  }

  if (auto n = live.restore_pending(); !n) return std::unexpected(n.error());
  auto journal = watcher.journal_id(live.root());
  if (!journal) return std::unexpected(io_error(journal.error()));
  auto stored_cursor_text = store.get_meta(keys::cursor(id));
  if (!stored_cursor_text) return std::unexpected(stored_cursor_text.error());
  std::optional<tp::watch::Cursor> stored_cursor;
  if (*stored_cursor_text) stored_cursor = parse_cursor(**stored_cursor_text);
  auto stored_journal = store.get_meta(keys::journal(id));
  if (!stored_journal) return std::unexpected(stored_journal.error());

  // A stored cursor is only usable in the journal it came from. The tests go from replay support
  // to cursor to journal, and the first that fails gives the verdict. A missing journal id on
  // either side counts as JournalChanged.
  History verdict;
  if (!watcher.supports_replay()) {
    verdict = History::Unsupported;
  } else if (!stored_cursor) {
    verdict = History::NoCursor;
  } else if (*journal && *stored_journal && **journal == **stored_journal) {
    verdict = History::Valid;
  } else {
    verdict = History::JournalChanged;
  }
  // Taken before the stream opens and before the diff, so changes made during startup lie after
  // it. Saving a later position could skip some of them on the next start; this one at worst
  // replays a few twice.
  const tp::watch::Cursor held = watcher.current_cursor();
  const bool replaying = verdict == History::Valid;

  auto stream = watcher.watch({live.root()}, replaying ? stored_cursor : std::nullopt);
  if (!stream) {
    tp::log::warn(kTarget, fmt::format("开不了监听，只做全量差集，稍后重试：{}", stream.error().message()),
                  {{"root", live.root().native()}});
    return finish_without_watch(live, started);
  }

  LiveReport replay;
  bool dropped = false;
  const auto deadline = std::chrono::steady_clock::now() + kReplayWait;
  // Reads until ReplayDone even when nothing is replayed. The deadline covers the whole loop, not
  // each single event, so a steady flow of events cannot stretch the wait.
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    auto ev = stream->recv_timeout(left.count() > 0 ? left : std::chrono::nanoseconds(0));
    if (!ev) {
      if (ev.error() == tp::watch::RecvError::Disconnected) {
        return std::unexpected(
            StoreError::io(std::make_error_code(std::errc::io_error), "监听流在回放结束前关闭"));
      }
      tp::log::warn(kTarget, "回放超时，改用全量差集", {{"timeout", "30s"}});
      // Only a history still judged valid becomes Timeout; an earlier reason, such as Dropped or
      // NoCursor, is kept for the report.
      if (replaying && !dropped) verdict = History::Timeout;
      if (auto done = live.clear_pending(); !done) return std::unexpected(done.error());
      replay = LiveReport{};
      break;
    }
    const auto& change = ev->change;
    if (std::holds_alternative<wc::ReplayDone>(change)) {
      if (replaying && !dropped) {
        auto applied = live.flush_all();
        if (!applied) return std::unexpected(applied.error());
        replay = *applied;
      }
      break;
    }
    if (!replaying || dropped) continue;
    if (std::holds_alternative<wc::RescanAll>(change)) {
      tp::log::warn(kTarget, "回放中事件丢失，改用全量差集");
      // After lost events the collected changes are incomplete, so they are discarded and later
      // ones ignored. The loop still drains the stream to ReplayDone before the full diff takes
      // over.
      if (auto done = live.clear_pending(); !done) return std::unexpected(done.error());
      verdict = History::Dropped;
      dropped = true;
      continue;
    }
    live.push_batch(std::span(&change, 1));
  }

  auto diff = live.full_reconcile();
  if (!diff) return std::unexpected(diff.error());
  // Saved only once the diff has succeeded; after a failure the old cursor remains and the next
  // start begins from there.
  if (auto done = save_cursor(store, id, held); !done) return std::unexpected(done.error());
  if (*journal) {
    if (auto done = store.set_meta(keys::journal(id), **journal); !done) return std::unexpected(done.error());
  }
  if (auto done = mark_done(live); !done) return std::unexpected(done.error());
  if (auto done = set_state(live, diff->offline ? "offline" : "ready"); !done)
    return std::unexpected(done.error());

  StartupReport report;
  report.history = verdict;
  report.replay = replay;
  report.diff = *diff;
  report.offline = diff->offline;
  report.elapsed = std::chrono::steady_clock::now() - started;
  tp::log::info(kTarget, "启动对账完成", {{"report", debug_string(report)}, {"root", live.root().native()}});
  return Started{std::move(*stream), report};
}

// Spreads a full diff over many calls, one batch per call, with run_ holding the progress. A new
// run needs the interval to have passed and the user to be idle. If the user returns midway, the
// call reports Paused and the run continues later from the same place.
std::expected<PeriodicTick, StoreError> Periodic::tick(LiveIndexer& live,
                                                       const tp::idle::IdleDetector& idle) {
  const auto idle_secs = std::chrono::duration_cast<std::chrono::seconds>(idle.signals().idle).count();
  if (run_) {
    if (idle_secs < kIdleSeconds) return tick::Paused{};
  } else {
    auto text = live.store().get_meta(keys::last_full_reconcile_at(live.source_id()));
    if (!text) return std::unexpected(text.error());
    std::optional<std::int64_t> last;
    if (*text) last = parse_time(**text);
    // Not due at kInterval - 1, due at exactly kInterval. A missing or unreadable time makes the
    // run due at once.
    if (last && live.clock().now() - *last <= kInterval - 1) return tick::NotDue{};
    if (idle_secs < kIdleSeconds) return tick::NotIdle{};
    // With the root absent there is no tree to walk in steps, so one call settles it and the
    // interval starts anew.
    if (!live.root_present()) {
      auto report = live.full_reconcile();
      if (!report) return std::unexpected(report.error());
      if (auto done = mark_done(live); !done) return std::unexpected(done.error());
      return tick::Finished{*report};
    }
    tp::log::info(kTarget, "开始定期对账", {{"root", live.root().native()}});
    auto run = live.begin_full_diff();
    if (!run) return std::unexpected(run.error());
    run_.emplace(std::move(*run));
  }
  auto step = live.diff_step(*run_, batch_);
  if (!step) return std::unexpected(step.error());
  if (std::holds_alternative<live::NotFinished>(*step)) return tick::InProgress{run_->visited()};
  LiveReport report = std::get<LiveReport>(*step);
  report.full_rescans += 1;
  // Cleared before the time is stored, so if that write fails the finished run is not stepped
  // again and a later tick starts a new one.
  run_.reset();
  if (auto done = mark_done(live); !done) return std::unexpected(done.error());
  tp::log::info(kTarget, "定期对账完成", {{"report", live::debug_string(report)}});
  return tick::Finished{report};
}

}  // namespace tavo_core::index::reconcile
