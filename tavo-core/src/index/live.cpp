// The live indexer's hints: recording, persisting, restoring and the due rule.
//
// Every batch is stamped with one clock read and persisted with one store write, whatever its
// size; the pending table holds one row per path, so a path that changes a thousand times costs
// one row and one application.
#include "tavo_core/index/live.hpp"

#include <fmt/format.h>

#include "live_common.hpp"
#include "tavo_platform/path.hpp"

namespace tavo_core::index::live {

namespace fs = std::filesystem;
namespace wc = tavo_platform::watch::change;

// The counters add up, while offline is sticky: one offline part makes the whole total offline,
// whatever is added after it.
LiveReport& LiveReport::operator+=(const LiveReport& o) {
  created += o.created;
  updated += o.updated;
  requeued += o.requeued;
  renamed += o.renamed;
  deleted += o.deleted;
  subtree_rescans += o.subtree_rescans;
  full_rescans += o.full_rescans;
  offline = offline || o.offline;
  return *this;
}

std::string debug_string(const LiveReport& r) {
  return fmt::format(
      "LiveReport {{ created: {}, updated: {}, requeued: {}, renamed: {}, deleted: {}, subtree_rescans: {}, "
      "full_rescans: {}, offline: {} }}",
      r.created, r.updated, r.requeued, r.renamed, r.deleted, r.subtree_rescans, r.full_rescans, r.offline);
}

LiveIndexer::LiveIndexer(const SqliteStore& store, std::int64_t source_id, fs::path root,
                         tavo_platform::rules::ExcludeRules rules,
                         std::unique_ptr<tavo_platform::Enumerator> enumerator, clock::SharedClock clock)
    : store_(store),
      source_id_(source_id),
      root_(std::move(root)),
      rules_(std::move(rules)),
      enumerator_(std::move(enumerator)),
      clock_(std::move(clock)) {}

// A path hinted again keeps its first stamp and moves only the last: hinted at 100 and at 130, its
// row says first 100, last 130. The due rule needs both. Paths outside the root leave no hint, so
// a move across its edge hints only the inner end.
void LiveIndexer::hint_path(const fs::path& path, std::int64_t now, std::vector<model::PendingChange>& out) {
  if (!tavo_platform::path::starts_with(path, root_)) return;
  auto [it, fresh] = hints_.try_emplace(path.native(), Seen{now, now});
  if (!fresh) it->second.last = now;
  out.push_back(model::PendingChange{path.native(), it->second.first, now});
}

// An empty path stands for the whole root in the pending table, and restore_pending tells the two
// kinds of row apart by it.
void LiveIndexer::hint_root(std::int64_t now, std::vector<model::PendingChange>& out) {
  if (whole_root_) {
    whole_root_->last = now;
  } else {
    whole_root_ = Seen{now, now};
  }
  out.push_back(model::PendingChange{std::string(), whole_root_->first, now});
}

// Hints enter memory before the store is written, so false means only that persisting failed: this
// process still applies the batch, but a restart may not find it.
bool LiveIndexer::push_batch(std::span<const tavo_platform::watch::Change> changes) {
  const std::int64_t now = clock_->now();
  std::vector<model::PendingChange> rows;
  for (const auto& change : changes) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          // Both ends are hinted and nothing is moved here. Whether it really was a move is
          // decided later from the disk, in try_rename.
          if constexpr (std::is_same_v<T, wc::Renamed>) {
            hint_path(c.from, now, rows);
            hint_path(c.to, now, rows);
          } else if constexpr (std::is_same_v<T, wc::RescanAll>) {
            hint_root(now, rows);
          } else if constexpr (std::is_same_v<T, wc::ReplayDone>) {
            // the end of a replay says nothing about any path
          } else {
            hint_path(c.path, now, rows);
          }
        },
        change);
  }
  if (rows.empty()) return true;
  if (auto done = store_.record_pending(source_id_, rows); !done) {
    log_warn("变更线索落盘失败，仅保留在内存",
             {{"err", done.error().message()}, {"n", std::to_string(rows.size())}});
    return false;
  }
  return true;
}

std::expected<LiveReport, StoreError> LiveIndexer::apply_due(bool all) {
  const std::int64_t now = clock_->now();
  const auto due = [&](const Seen& s) {
    // The quiet wait runs from the last hint and lets a burst settle. The hold limit runs from the
    // first, so a path that never stops changing is still applied.
    return all || now - s.last >= kQuietSeconds || now - s.first >= kMaxHoldSeconds;
  };
  // A full comparison covers every single path, and full_reconcile drops the hints itself, so
  // nothing else is done in this round.
  if (whole_root_ && due(*whole_root_)) return full_reconcile();

  std::vector<std::string> paths;
  for (const auto& [path, seen] : hints_) {
    if (due(seen)) paths.push_back(path);
  }
  LiveReport total;
  if (!paths.empty()) {
    auto applied = apply_and_forget(std::move(paths));
    if (!applied) return applied;
    total += *applied;
  }
  // Folders a comparison could not list are compared again once their wait is over.
  for (auto it = unlisted_.begin(); it != unlisted_.end();) {
    if (!all && it->second > now) {
      ++it;
      continue;
    }
    const fs::path dir = it->first;
    // The entry goes before the comparison runs, because finish_run enters the folder again with a
    // new retry time if it still cannot be listed.
    it = unlisted_.erase(it);
    auto st = tavo_platform::status_nofollow(dir);
    if (!st || !st->is_dir()) continue;
    auto report = reconcile_subtree(dir);
    if (!report) return std::unexpected(report.error());
    total += *report;
  }
  return total;
}

std::expected<LiveReport, StoreError> LiveIndexer::flush_due() {
  return apply_due(false);
}

std::expected<LiveReport, StoreError> LiveIndexer::flush_all() {
  return apply_due(true);
}

// The stored stamps are taken over unchanged, so time spent waiting before a restart counts
// towards the due rule. A restored row replaces a hint already held for the same path.
std::expected<std::uint64_t, StoreError> LiveIndexer::restore_pending() {
  auto rows = store_.list_pending(source_id_);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    const Seen seen{row.first_seen, row.last_seen};
    if (row.path.empty()) {
      whole_root_ = seen;
    } else {
      hints_[row.path] = seen;
    }
  }
  if (!rows->empty()) log_info("取回未处理的变更线索", {{"n", std::to_string(rows->size())}});
  return rows->size();
}

std::expected<void, StoreError> LiveIndexer::clear_pending() {
  hints_.clear();
  whole_root_.reset();
  return store_.clear_pending(source_id_);
}

// Requeues failed extractions at once but only marks the root for comparison; a later apply_due
// does that work. The result counts requeued items, not files compared.
std::expected<std::uint64_t, StoreError> LiveIndexer::reindex() {
  auto n = store_.requeue_extract_failed(source_id_);
  if (!n) return n;
  if (*n > 0) log_info("重建索引：抽取失败的条目重新排队", {{"n", std::to_string(*n)}});
  const tavo_platform::watch::Change all = wc::RescanAll{};
  push_batch(std::span(&all, 1));
  return *n;
}

}  // namespace tavo_core::index::live
