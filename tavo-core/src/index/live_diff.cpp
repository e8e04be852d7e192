// Tree comparison: enumerate a folder, compare every entry with what the store holds under it,
// apply what is new or changed, and delete only what the file system says is gone.
//
// The first comparison of a root whose source holds nothing is a bulk load: rows are handed to
// the store 5000 at a time and inserted without looking each one up first, and when the whole
// item table is empty the store's bulk-load mode drops its indexes for the import. That mode is
// owned by one run at a time in the process (two roots starting on an empty store cannot both
// enter it) and is always left, also when the run fails half way or is dropped.
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "known_files.hpp"
#include "live_common.hpp"
#include "tavo_core/index/live.hpp"
#include "tavo_core/index/roots.hpp"
#include "tavo_platform/mount.hpp"
#include "tavo_platform/path.hpp"

namespace tavo_core::index::live {

namespace fs = std::filesystem;
namespace tp = tavo_platform;

namespace {

constexpr std::size_t kBulkRows = 5000;
constexpr std::size_t kDeleteSlice = 5000;
// Entries the walk may hand over while what the store holds is still being read; past that the
// comparison waits for the read.
constexpr std::size_t kEarlyEntries = 1 << 18;

// Which run of this process holds the store's bulk-load mode. The store itself answers "in bulk
// mode" to every caller once one entered it, so without this two first comparisons would both
// end it, the first while the second still writes.
std::atomic<bool> g_bulk_owned{false};

}  // namespace

std::string fs_identity_key(std::int64_t source_id) {
  return fmt::format("source.{}.fs_identity", source_id);
}

struct DiffRun::BulkMode {
  explicit BulkMode(const SqliteStore& s) : store(s) {}
  BulkMode(const BulkMode&) = delete;
  ~BulkMode() {
    if (!active) return;
    if (auto done = store.end_bulk_load(); !done) {
      log_warn("结束批量导入失败", {{"err", done.error().message()}});
    }
    g_bulk_owned.store(false);
  }
  // Leaves the mode now; an error keeps it owned so the destructor tries again.
  std::expected<void, StoreError> end() {
    if (!active) return {};
    if (auto done = store.end_bulk_load(); !done) return done;
    active = false;
    g_bulk_owned.store(false);
    return {};
  }
  const SqliteStore& store;
  bool active = false;
};

// The rows of a bulk load are written on a thread of their own while the caller walks on and
// builds the next batch: the walk and the inserts overlap instead of taking turns. When the
// writing falls behind, batches wait (at most four) and the thread takes all that wait in one
// call, which the store commits at once: fewer, larger commits. The first failure is kept and
// ends the writing. Without a thread (it could not be started) each batch is written when it is
// handed over.
struct DiffRun::BulkWriter {
  BulkWriter(const SqliteStore& s, std::int64_t source) : store(s), source_id(source) {
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      log_warn("批量写入线程启动失败，改为同步写入", {{"err", e.what()}});
    }
  }
  BulkWriter(const BulkWriter&) = delete;
  ~BulkWriter() {
    {
      std::lock_guard lock(mutex);
      closing = true;
      waiting.clear();
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Hands a batch over once fewer than four wait; the error of an earlier batch, if any.
  std::expected<void, StoreError> submit(std::vector<model::ItemMeta> rows) {
    if (!thread.joinable()) {
      auto done = store.insert_new_items(source_id, rows);
      if (!done) return std::unexpected(done.error());
      return {};
    }
    std::vector<std::vector<model::ItemMeta>> written;  // freed here, after the lock
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting.size() < kMaxWaiting || failed; });
    if (failed) return std::unexpected(*failed);
    waiting.push_back(std::move(rows));
    written = std::exchange(spent, {});
    changed.notify_all();
    lock.unlock();
    return {};
  }

  // Waits until every batch handed over is written; the first failure, if any.
  std::expected<void, StoreError> finish() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return (waiting.empty() && !writing) || failed; });
    if (failed) return std::unexpected(*failed);
    return {};
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !waiting.empty() || closing; });
      if (closing) return;
      std::vector<std::vector<model::ItemMeta>> taken = std::exchange(waiting, {});
      writing = true;
      changed.notify_all();
      lock.unlock();
      std::vector<model::ItemMeta> rows = std::move(taken.front());
      for (std::size_t i = 1; i < taken.size(); ++i) {
        rows.insert(rows.end(), std::make_move_iterator(taken[i].begin()),
                    std::make_move_iterator(taken[i].end()));
      }
      taken.clear();
      auto done = store.insert_new_items(source_id, rows);
      lock.lock();
      spent.push_back(std::move(rows));
      writing = false;
      if (!done) failed = done.error();
      changed.notify_all();
      if (failed) return;
    }
  }

  const SqliteStore& store;
  const std::int64_t source_id;
  std::mutex mutex;
  std::condition_variable changed;
  static constexpr std::size_t kMaxWaiting = 4;
  std::vector<std::vector<model::ItemMeta>> waiting;  // under mutex
  // Rows written, freed by the next caller of submit: the writing thread spends its time on the
  // store alone.
  std::vector<std::vector<model::ItemMeta>> spent;  // under mutex
  bool writing = false;                             // under mutex
  bool closing = false;                             // under mutex
  std::optional<StoreError> failed;                 // under mutex
  std::thread thread;
};

// What the store holds under the folder is read on a thread of its own (one read transaction on
// a reader) while the walk starts: the walk does not wait for the read, and its first entries
// wait in the run until the read is done. Without a thread the read happens at once.
struct DiffRun::KnownLoad {
  KnownLoad(const SqliteStore& store, std::int64_t source_id, std::string prefix, KnownFiles& known) {
    const auto read = [&store, source_id, prefix = std::move(prefix), &known, this] {
      auto add = [&](std::int64_t id, std::string_view uri, std::int64_t modified_at, std::int64_t size) {
        known.add(id, uri, modified_at, size);
      };
      auto listed = store.each_uri_under(source_id, prefix, SqliteStore::UriRowSink(add));
      if (!listed) failed = listed.error();
      known.index();
      done.store(true, std::memory_order_release);
    };
    try {
      thread = std::thread(read);
    } catch (const std::system_error& e) {
      log_warn("已知条目读取线程启动失败，改为先读后比较", {{"err", e.what()}});
      read();
    }
  }
  KnownLoad(const KnownLoad&) = delete;
  ~KnownLoad() {
    if (thread.joinable()) thread.join();
  }
  bool ready() const { return done.load(std::memory_order_acquire); }
  // Waits for the read; its failure, if any.
  std::expected<void, StoreError> wait() {
    if (thread.joinable()) thread.join();
    if (failed) return std::unexpected(*failed);
    return {};
  }

  std::atomic<bool> done{false};
  std::optional<StoreError> failed;  // written before done
  std::thread thread;
};

DiffRun::DiffRun(DiffRun&&) noexcept = default;
DiffRun& DiffRun::operator=(DiffRun&&) noexcept = default;
DiffRun::~DiffRun() = default;

std::expected<DiffRun, StoreError> LiveIndexer::begin_diff(const fs::path& dir) {
  DiffRun run;
  run.dir_ = dir;
  const bool whole_root = tp::path::equal(dir, root_);
  const std::string prefix = roots::dir_prefix(dir);
  run.known_ = std::make_unique<KnownFiles>(prefix);
  auto any = store_.any_uri_under(source_id_, prefix);
  if (!any) return std::unexpected(any.error());
  if (!*any) run.known_->index();
  if (!*any && whole_root) {
    run.bulk_.emplace();
    run.bulk_->reserve(kBulkRows);
    run.bulk_writer_ = std::make_unique<DiffRun::BulkWriter>(store_, source_id_);
    bool expected = false;
    if (g_bulk_owned.compare_exchange_strong(expected, true)) {
      run.bulk_mode_ = std::make_unique<DiffRun::BulkMode>(store_);
      auto entered = store_.begin_bulk_load();
      if (!entered) {
        g_bulk_owned.store(false);
        run.bulk_mode_.reset();
        return std::unexpected(entered.error());
      }
      if (*entered) {
        run.bulk_mode_->active = true;
      } else {
        g_bulk_owned.store(false);
        run.bulk_mode_.reset();
      }
    }
  }
  run.unlisted_ = std::make_shared<tp::UnlistedFolders>();
  run.entries_ = enumerator_->enumerate_noting(dir, run.unlisted_);
  if (*any) run.known_load_ = std::make_unique<DiffRun::KnownLoad>(store_, source_id_, prefix, *run.known_);
  run.report_.subtree_rescans = 1;
  return run;
}

std::expected<DiffRun, StoreError> LiveIndexer::begin_full_diff() {
  auto offline = store_.is_offline(source_id_);
  if (!offline) return std::unexpected(offline.error());
  if (*offline) {
    log_info("root 恢复可见，清除 offline", {{"root", root_.native()}});
    if (auto done = store_.set_offline(source_id_, false); !done) return std::unexpected(done.error());
  }
  return begin_diff(root_);
}

std::expected<DiffStep, StoreError> LiveIndexer::diff_step(DiffRun& run, std::uint64_t batch) {
  if (batch == 0) return NotFinished{};
  std::uint64_t taken = 0;
  while (auto entry = run.entries_.next()) {
    ++run.visited_;
    ++taken;
    if (run.known_load_) {
      if (!run.known_load_->ready() && run.early_.size() < kEarlyEntries) {
        std::string path = std::exchange(entry->path, {}).native();
        run.early_.emplace_back(std::move(path), std::move(*entry));
        if (taken >= batch) return NotFinished{};
        continue;
      }
      if (auto settled = settle_known(run); !settled) return std::unexpected(settled.error());
    }
    if (run.bulk_) {
      run.bulk_->push_back(model::ItemMeta::from_file(*entry));
      run.report_.created += 1;
      if (run.bulk_->size() >= kBulkRows) {
        if (auto sent = run.bulk_writer_->submit(std::move(*run.bulk_)); !sent)
          return std::unexpected(sent.error());
        run.bulk_->clear();
        run.bulk_->reserve(kBulkRows);
      }
    } else if (!known_unchanged(run, entry->path.native(), entry->modified, entry->size)) {
      if (auto applied = apply_changed(run, *entry); !applied) return std::unexpected(applied.error());
    }
    if (taken >= batch) return NotFinished{};
  }
  if (run.known_load_) {
    if (auto settled = settle_known(run); !settled) return std::unexpected(settled.error());
  }
  auto report = finish_run(run);
  if (!report) return std::unexpected(report.error());
  return *report;
}

// Marks the walked path as seen; true when the store holds it with the same time and size.
bool LiveIndexer::known_unchanged(DiffRun& run, const std::string& path, std::int64_t modified,
                                  std::uint64_t size) {
  model::file_uri_into(path, run.uri_);
  KnownFiles::Record* known = run.known_->find(run.uri_);
  if (!known) return false;
  known->seen = true;
  return known->modified_at == modified && static_cast<std::uint64_t>(known->size) == size;
}

std::expected<void, StoreError> LiveIndexer::apply_changed(DiffRun& run, const tp::FileMeta& entry) {
  auto moved = apply_file(entry, false, run.report_);
  if (!moved) return std::unexpected(moved.error());
  if (*moved) run.moved_.insert(**moved);
  return {};
}

// Waits for what the store holds to be read, then compares the entries walked meanwhile.
std::expected<void, StoreError> LiveIndexer::settle_known(DiffRun& run) {
  auto read = run.known_load_->wait();
  if (!read) return read;
  run.known_load_.reset();
  auto early = std::exchange(run.early_, {});
  for (auto& [path, entry] : early) {
    if (known_unchanged(run, path, entry.modified, entry.size)) continue;
    entry.path = std::move(path);
    if (auto applied = apply_changed(run, entry); !applied) return applied;
  }
  return {};
}

std::expected<LiveReport, StoreError> LiveIndexer::finish_run(DiffRun& run) {
  if (run.bulk_) {
    if (!run.bulk_->empty()) {
      if (auto sent = run.bulk_writer_->submit(std::move(*run.bulk_)); !sent)
        return std::unexpected(sent.error());
      run.bulk_->clear();
    }
    if (auto written = run.bulk_writer_->finish(); !written) return std::unexpected(written.error());
    if (run.bulk_mode_) {
      if (auto done = run.bulk_mode_->end(); !done) return std::unexpected(done.error());
    }
  }
  LiveReport report = std::exchange(run.report_, LiveReport{});

  // Folders the walk could not list keep what lies under them and are compared again later.
  const std::int64_t retry_at = clock_->now() + kUnlistedRetrySeconds;
  for (auto& dir : run.unlisted_->take()) {
    log_warn("目录读不了，保留其下条目，稍后重试", {{"path", dir.native()}});
    unlisted_[dir.native()] = retry_at;
  }

  if (root_state() != RootState::Present) {
    auto off = mark_offline();
    if (!off) return off;
    report += *off;
    return report;
  }

  std::vector<std::int64_t> gone;
  for (std::size_t i = 0; i < run.known_->size(); ++i) {
    const KnownFiles::Record& known = run.known_->record(i);
    if (known.seen || run.moved_.contains(known.id)) continue;
    const std::string uri = run.known_->uri(known);
    auto item = store_.get(known.id);
    if (!item) return std::unexpected(item.error());
    if (!*item || (*item)->uri != uri) continue;
    auto path = model::uri_to_path(uri);
    if (!path) continue;
    auto st = tp::status_nofollow(*path);
    if (!st) {
      if (is_gone(st.error())) gone.push_back(known.id);
      continue;
    }
    if (rules_.excludes_entry(root_, *path, entry_kind(*path, *st) != EntryKind::File))
      gone.push_back(known.id);
  }
  for (std::size_t i = 0; i < gone.size(); i += kDeleteSlice) {
    const std::size_t n = std::min(kDeleteSlice, gone.size() - i);
    if (auto done = store_.delete_items(std::span(gone).subspan(i, n)); !done)
      return std::unexpected(done.error());
  }
  report.deleted += gone.size();
  return report;
}

std::expected<LiveReport, StoreError> LiveIndexer::reconcile_subtree(const fs::path& dir) {
  auto run = begin_diff(dir);
  if (!run) return std::unexpected(run.error());
  for (;;) {
    auto step = diff_step(*run, std::numeric_limits<std::uint64_t>::max());
    if (!step) return std::unexpected(step.error());
    if (auto* r = std::get_if<LiveReport>(&*step)) return *r;
  }
}

std::expected<void, StoreError> LiveIndexer::remember_fs_identity() {
  auto id = tp::mount::fs_identity(root_);
  if (!id) return {};
  const std::string text = id->to_text();
  auto stored = store_.get_meta(fs_identity_key(source_id_));
  if (!stored) return std::unexpected(stored.error());
  if (*stored && **stored == text) return {};
  return store_.set_meta(fs_identity_key(source_id_), text);
}

std::expected<LiveReport, StoreError> LiveIndexer::full_reconcile() {
  const RootState state = root_state();
  if (state == RootState::Unmounted) {
    // Everything is kept, hints included: they are applied once the file system is back.
    hints_.clear();
    whole_root_.reset();
    return mark_offline();
  }
  hints_.clear();
  whole_root_.reset();
  LiveReport report;
  if (state == RootState::Present) {
    auto run = begin_full_diff();
    if (!run) return std::unexpected(run.error());
    for (;;) {
      auto step = diff_step(*run, std::numeric_limits<std::uint64_t>::max());
      if (!step) return std::unexpected(step.error());
      if (auto* r = std::get_if<LiveReport>(&*step)) {
        report = *r;
        break;
      }
    }
    if (!report.offline) {
      report.full_rescans += 1;
      if (auto done = remember_fs_identity(); !done) return std::unexpected(done.error());
    }
  } else {
    auto off = mark_offline();
    if (!off) return off;
    report = *off;
  }
  if (auto done = store_.clear_pending(source_id_); !done) return std::unexpected(done.error());
  return report;
}

}  // namespace tavo_core::index::live
