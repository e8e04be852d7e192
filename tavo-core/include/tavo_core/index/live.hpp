// The live indexer: keeps one folder root's items in step with the disk between full
// comparisons.
//
// File-system changes arrive as hints ("something happened at this path"), recorded in memory
// and in the store's pending-change table so that they survive a restart. A path is applied once
// it has been quiet for 1 s, or at the latest 10 s after its first sighting; applying re-reads the
// disk, so the kind of event never decides what is written. A lost-events signal becomes a hint
// for the whole root, served by a whole-root comparison.
//
// Deletion is conservative: an item goes only when the file system says its path is gone
// (ENOENT, ENOTDIR) or the rules now exclude it. Permission errors, I/O errors and stale handles
// keep the item. A root whose file system is no longer mounted (the mount point left behind as an
// empty folder) is treated like a missing root: the source goes offline and nothing is deleted.
//
// One live indexer belongs to its root's watcher thread; it takes no locks. The store behind it
// is shared and serialises writes itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tavo_core/clock.hpp"
#include "tavo_core/model.hpp"
#include "tavo_core/sched/priority.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/enumerator.hpp"
#include "tavo_platform/file_meta.hpp"
#include "tavo_platform/rules.hpp"
#include "tavo_platform/watch.hpp"

namespace tavo_core::index::live {

using store::StoreError;
using store::sqlite::SqliteStore;
using tavo_platform::EntryKind;

// What an operation that applies changes did. Reports add field by field (`offline` by or).
struct LiveReport {
  std::uint64_t created = 0;          // item rows created (files and folders)
  std::uint64_t updated = 0;          // existing rows whose metadata or content changed
  std::uint64_t requeued = 0;         // items queued for level 1 again after a content change
  std::uint64_t renamed = 0;          // items moved to a new URI by rename detection
  std::uint64_t deleted = 0;          // item rows removed
  std::uint64_t subtree_rescans = 0;  // tree comparisons run (whole-root ones included)
  std::uint64_t full_rescans = 0;     // whole-root comparisons completed
  bool offline = false;               // the root was missing and its source marked offline

  LiveReport& operator+=(const LiveReport& o);
  friend LiveReport operator+(LiveReport a, const LiveReport& b) { return a += b; }
  bool operator==(const LiveReport&) const = default;
};

// The structured debug form: "LiveReport { created: 1, updated: 0, … offline: false }".
std::string debug_string(const LiveReport& report);

// First and latest sighting of a hinted path since it was last applied (Unix seconds).
struct Seen {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const Seen&) const = default;
};

// File for anything that is not a folder; Package for a folder with a package extension.
EntryKind entry_kind(const std::filesystem::path& path, const tavo_platform::FileStatus& status);

// BLAKE3 of the file's bytes, read without following a final link.
std::expected<model::Hash, StoreError> hash_file(const std::filesystem::path& path);

// Whether the root's file system is still the one recorded for the source.
enum class RootState {
  Present,    // the root can be examined (or fails with an error other than "not found")
  Missing,    // the root path does not exist
  Unmounted,  // the root's recorded file system is gone and the mount point sits on its parent's
};

// A resumable comparison of one folder tree with the store (see begin_diff). Owned by its
// caller. A run holding the store's bulk-load mode leaves it when it finishes, fails or is
// dropped.
class KnownFiles;

class DiffRun {
 public:
  DiffRun(DiffRun&&) noexcept;
  DiffRun& operator=(DiffRun&&) noexcept;
  ~DiffRun();

  const std::filesystem::path& dir() const { return dir_; }
  // Entries taken from the enumeration so far.
  std::uint64_t visited() const { return visited_; }
  bool bulk_load() const { return bulk_.has_value(); }

 private:
  friend class LiveIndexer;
  struct BulkMode;    // the store's bulk-load mode, left on destruction
  struct BulkWriter;  // the thread that writes a bulk load's rows
  struct KnownLoad;   // the thread that reads known_ while the walk starts

  DiffRun() = default;

  std::filesystem::path dir_;
  std::optional<std::vector<model::ItemMeta>> bulk_;
  LiveReport report_;
  tavo_platform::Stream<tavo_platform::FileMeta> entries_;
  std::shared_ptr<tavo_platform::UnlistedFolders> unlisted_;
  std::unique_ptr<KnownFiles> known_;      // what the store holds under dir_
  std::unique_ptr<KnownLoad> known_load_;  // after known_: joined before it goes
  // Entries walked before known_ was read, in order: each path as plain text (a path object keeps
  // its components besides) and the rest of its metadata, whose own path is left empty.
  std::vector<std::pair<std::string, tavo_platform::FileMeta>> early_;
  std::string uri_;  // the URI of the entry being compared
  std::unordered_set<std::int64_t> moved_;
  std::uint64_t visited_ = 0;
  std::unique_ptr<BulkMode> bulk_mode_;
  std::unique_ptr<BulkWriter> bulk_writer_;  // after bulk_mode_: stopped before the mode ends
};

// One step of a comparison: not finished yet, or the final report.
struct NotFinished {};
using DiffStep = std::variant<NotFinished, LiveReport>;

class LiveIndexer {
 public:
  // Quiet time before a hinted path is applied, and the longest a hint is held.
  static constexpr std::int64_t kQuietSeconds = 1;
  static constexpr std::int64_t kMaxHoldSeconds = 10;
  // How long a folder the walk could not list waits before it is compared again.
  static constexpr std::int64_t kUnlistedRetrySeconds = 300;

  LiveIndexer(const SqliteStore& store, std::int64_t source_id, std::filesystem::path root,
              tavo_platform::rules::ExcludeRules rules, std::unique_ptr<tavo_platform::Enumerator> enumerator,
              clock::SharedClock clock);

  // The service replaces the empty prioritizer with a copy of its own right after construction.
  sched::priority::Prioritizer prioritizer;

  std::int64_t source_id() const { return source_id_; }
  const std::filesystem::path& root() const { return root_; }
  const SqliteStore& store() const { return store_; }
  const clock::Clock& clock() const { return *clock_; }
  const std::map<std::string, Seen>& hints() const { return hints_; }
  const std::optional<Seen>& whole_root() const { return whole_root_; }

  // ---- hints and pending changes ----
  // Records a hint per change (Renamed: both paths; RescanAll: the whole root; ReplayDone:
  // nothing), stamped with one clock read, and persists them with one store write. False when
  // that write failed: the hints then live in memory only and the caller must not advance its
  // stored watch cursor.
  bool push_batch(std::span<const tavo_platform::watch::Change> changes);
  // Applies what is due now: the whole root when its marker is due, else every path quiet for
  // 1 s or first seen 10 s ago, and folders the walk could not list whose retry time came.
  std::expected<LiveReport, StoreError> flush_due();
  // Applies everything pending.
  std::expected<LiveReport, StoreError> flush_all();
  // Rebuilds the hints from the store's pending table, with their stored times.
  std::expected<std::uint64_t, StoreError> restore_pending();
  // Forgets every hint of this source, in memory and in the store.
  std::expected<void, StoreError> clear_pending();
  // Puts the source's failed extractions back to level 0 and asks for a whole-root comparison.
  std::expected<std::uint64_t, StoreError> reindex();

  // ---- applying changes ----
  // Applies the paths, then forgets exactly these paths' hints. A store error returns before
  // anything is forgotten.
  std::expected<LiveReport, StoreError> apply_and_forget(std::vector<std::string> paths);
  // Writes or refreshes one file's item (folders and packages go to apply_name_only). Returns
  // the id of an existing item that the file turned out to be, moved from another path.
  std::expected<std::optional<std::int64_t>, StoreError> apply_file(const tavo_platform::FileMeta& file,
                                                                    bool verify, LiveReport& report);
  std::expected<void, StoreError> apply_name_only(const model::ItemMeta& meta, LiveReport& report);
  // Creates the missing folder items between the root and `path`, outermost first.
  std::expected<void, StoreError> ensure_parent_folders(const std::filesystem::path& path,
                                                        LiveReport& report);
  // Marks the source offline (its items turn "offline"); deletes nothing.
  std::expected<LiveReport, StoreError> mark_offline();
  // Present unless the root is known to be gone (not found) or unmounted.
  bool root_present() const;
  RootState root_state() const;
  double l1_priority(const tavo_platform::FileMeta& file) const;

  // ---- tree comparison ----
  std::expected<DiffRun, StoreError> begin_diff(const std::filesystem::path& dir);
  // A comparison of the root, after clearing the source's offline mark.
  std::expected<DiffRun, StoreError> begin_full_diff();
  // Takes at most `batch` entries (SIZE_MAX: no limit); the final report once the run is done.
  std::expected<DiffStep, StoreError> diff_step(DiffRun& run, std::uint64_t batch);
  std::expected<LiveReport, StoreError> reconcile_subtree(const std::filesystem::path& dir);
  // Compares the whole root (or marks it offline when it is missing) and forgets every hint.
  std::expected<LiveReport, StoreError> full_reconcile();

  // Folders the last comparisons could not list, with the time they are compared again.
  const std::map<std::string, std::int64_t>& unlisted() const { return unlisted_; }

 private:
  std::expected<LiveReport, StoreError> apply_due(bool all);
  std::expected<std::optional<std::int64_t>, StoreError> try_rename(const tavo_platform::FileMeta& file,
                                                                    const model::ItemMeta& meta,
                                                                    LiveReport& report);
  std::expected<std::uint64_t, StoreError> delete_ids(std::span<const std::int64_t> ids);
  std::expected<LiveReport, StoreError> finish_run(DiffRun& run);
  bool known_unchanged(DiffRun& run, const std::string& path, std::int64_t modified, std::uint64_t size);
  std::expected<void, StoreError> apply_changed(DiffRun& run, const tavo_platform::FileMeta& entry);
  std::expected<void, StoreError> settle_known(DiffRun& run);
  std::expected<void, StoreError> remember_fs_identity();
  void hint_path(const std::filesystem::path& path, std::int64_t now, std::vector<model::PendingChange>& out);
  void hint_root(std::int64_t now, std::vector<model::PendingChange>& out);

  const SqliteStore& store_;
  std::int64_t source_id_;
  std::filesystem::path root_;
  tavo_platform::rules::ExcludeRules rules_;
  std::unique_ptr<tavo_platform::Enumerator> enumerator_;
  clock::SharedClock clock_;
  std::map<std::string, Seen> hints_;
  std::optional<Seen> whole_root_;
  std::map<std::string, std::int64_t> unlisted_;
};

// Deletes the source's item at `path` and every item under it, in slices of 5000 ids (those
// under it first); returns how many.
std::expected<std::uint64_t, StoreError> delete_path_and_under(const SqliteStore& store,
                                                               std::int64_t source_id,
                                                               const std::filesystem::path& path);

}  // namespace tavo_core::index::live
