// Opening the store and the writer, reader and bit-index disciplines.
//
// File modes: the index holds the text of private files, so everything the store creates on disk
// is owner-only. Folders it creates get 0700; the database file is created 0600 before SQLite
// first opens it, and an existing one is tightened to 0600 before it is opened, because SQLite
// gives the -wal and -shm files it creates the mode of the database file. What opening accepts
// on disk (regular files only, whole databases only) is in db_file.hpp.
#include "tavo_core/store/sqlite/store.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "store/migrations.hpp"
#include "store/sqlite/checkpointer.hpp"
#include "store/sqlite/db_file.hpp"
#include "store/sqlite/fts_merge.hpp"
#include "store/sqlite/fts_tokens.hpp"
#include "store/sqlite/functions.hpp"
#include "store/sqlite/level1_batch.hpp"
#include "store/sqlite/vector_tables.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {
namespace fs = std::filesystem;

struct SqliteStore::State {
  fs::path path;

  std::mutex writer_mutex;
  Connection writer;
  bool writer_poisoned = false;  // under writer_mutex
  // Declared after the writer so it is gone before the writer closes: the last connection to
  // close checkpoints the log and removes it.
  detail::Checkpointer checkpointer;
  std::function<void(TestPoint)> test_hook;  // tests only; see set_test_hook
  // Set while the merging thread waits for the writer to swap a merge in: the group commit takes
  // the writer again as soon as it lets go, and would keep the swap waiting for a long time.
  std::atomic<bool> merge_waiting{false};
  std::atomic<std::int64_t> next_chunk_id{1};  // see reserve_chunk_ids
  // Declared after the writer and the checkpointer: its thread stops and its connection closes
  // first.
  detail::FtsMerger fts_merger;

  std::mutex readers_mutex;
  std::vector<Connection> readers;         // idle, used last in first out
  std::vector<Connection> mapped_readers;  // the same for read_mapped
  bool readers_poisoned = false;           // under readers_mutex
  std::size_t max_readers = 4;

  clock::SharedClock clock;

  std::mutex bits_mutex;
  BitIndexMap bits;
  bool bits_poisoned = false;  // under bits_mutex

  // The group commit of store_level1: the slots waiting for the next batch, and whether a caller is
  // writing one now (the leader). Under group_mutex.
  std::mutex group_mutex;
  std::condition_variable group_cv;
  std::vector<detail::GroupSlot*> group_queue;
  bool group_leader = false;

  State(fs::path p, Connection w, std::size_t max, clock::SharedClock c)
      : path(std::move(p)),
        writer(std::move(w)),
        checkpointer(path),
        fts_merger(path,
                   [this](const detail::WriterStep& step) -> std::expected<void, StoreError> {
                     // Writes that would take the writer next wait for the swap instead (see
                     // run_write).
                     merge_waiting.store(true, std::memory_order_release);
                     std::unique_lock lock(writer_mutex);
                     merge_waiting.store(false, std::memory_order_release);
                     merge_waiting.notify_all();
                     auto call = [&](Connection& c) { return step(c); };
                     return write_held(detail::ConnectionStep(call));
                   }),
        max_readers(max),
        clock(std::move(c)) {
    fts_merger.set_before_swap([this] {
      if (test_hook) test_hook(TestPoint::FtsMergeBuilt);
    });
  }
  // `step` in one IMMEDIATE transaction on the writer; the caller holds writer_mutex. A step that
  // throws poisons the writer.
  std::expected<void, StoreError> write_held(detail::ConnectionStep step) {
    if (writer_poisoned) throw std::logic_error("writer poisoned");
    checkpointer.attach(writer.handle());
    try {
      return writer.immediate_transaction([&](Connection& c) { return step(c); });
    } catch (...) {
      writer_poisoned = true;
      throw;
    }
  }

  ~State() {
    readers.clear();  // readers before the writer: the last close checkpoints the log
    mapped_readers.clear();
  }
};

namespace {

constexpr int kWriterFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 4;
}

// chunk_fts's segments are merged by the store's merging thread (fts_merge.hpp), not by FTS5
// inside the writer's commits: automerge 0. FTS5 still merges a level that reaches
// kChunkFtsCrisisMerge segments itself, on the writer, should the thread fall behind; with FTS5's
// 16, a level often reached it while the thread was merging its first 8, and the thread's work was
// wasted.
constexpr std::int64_t kChunkFtsAutomerge = 0;
constexpr std::int64_t kChunkFtsCrisisMerge = 32;
// chunk_fts flushes the terms it holds for the open transaction into a segment once they pass
// kChunkFtsHashSize bytes (FTS5's default is 1 MiB), besides at every commit. A level-1 batch often
// passes 256 KiB; the smaller table of pending terms stays in the processor's caches, and the
// writer spends about 5% less time per job although it flushes more, smaller segments. Neither
// setting changes what a search finds or how it ranks.
constexpr std::int64_t kChunkFtsHashSize = 256 * 1024;

// The settings live in the table's own config rows, so each is written once per database.
std::expected<void, StoreError> set_chunk_fts_config(Connection& w) {
  for (const auto& [key, value] : {std::pair<std::string_view, std::int64_t>{"automerge", kChunkFtsAutomerge},
                                   {"hashsize", kChunkFtsHashSize},
                                   {"crisismerge", kChunkFtsCrisisMerge}}) {
    auto current =
        TAVO_TRY(w.query_optional<std::int64_t>("SELECT v FROM chunk_fts_config WHERE k = ?1", key));
    if (current == value) continue;
    TAVO_TRY(w.exec(fmt::format("INSERT INTO chunk_fts(chunk_fts, rank) VALUES ('{}', {});", key, value)));
  }
  return {};
}

// Steps 5 to 11 of opening, on the new writer connection, with the checks of db_file.hpp first.
std::expected<void, StoreError> set_up_writer(Connection& w, const fs::path& path, const DbFileFound& found) {
  if (auto ok = w.exec("PRAGMA busy_timeout = 5000;"); !ok) return ok;
  if (auto ok = verify_db_file(w, path, found); !ok) return ok;
  // Before anything below uses chunk_fts on this connection (see fts_tokens.hpp); it reads the
  // schema, so it waits for the file to be known as a database.
  if (auto ok = detail::register_token_replay(w.handle()); !ok) return ok;
  // A database of a newer schema is refused before anything below writes to it (the switch to
  // write-ahead logging rewrites the file header).
  auto version = TAVO_TRY(migrations::current_version(w));
  if (version > migrations::kSupportedVersion) {
    return std::unexpected(StoreError(StoreError::SchemaTooNew{version, migrations::kSupportedVersion}));
  }
  auto objects = TAVO_TRY(w.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_schema"));
  // Only possible before the first table exists; an existing database keeps its mode.
  if (objects == 0) {
    if (auto ok = w.exec("PRAGMA auto_vacuum = INCREMENTAL;"); !ok) return ok;
  }
  if (auto ok = enable_wal(w); !ok) return ok;
  // temp_store = MEMORY suits the short transactions of normal work. Maintenance switches it to
  // FILE while it runs (see run_maintain) so that a VACUUM never builds its copy in memory. The
  // writer does not map the file: what it reads again stays in its page cache, and a map would
  // add every page it ever touched (the whole database, after full-text merges) to the process's
  // resident memory.
  auto pragmas =
      w.exec(fmt::format("PRAGMA synchronous = NORMAL;"
                         "PRAGMA foreign_keys = ON;"
                         "PRAGMA cache_size = -65536;"
                         "PRAGMA mmap_size = 0;"
                         "PRAGMA temp_store = MEMORY;"
                         "PRAGMA journal_size_limit = {};",
                         detail::kLogSizeLimit));
  if (!pragmas) return pragmas;
  TAVO_TRY(migrations::apply(w));
  TAVO_TRY(set_chunk_fts_config(w));
  auto finished = w.immediate_transaction([](Connection& c) { return finish_bulk_load(c); });
  if (!finished) return finished;
  return migrate_vectors(w);
}

}  // namespace

std::expected<void, StoreError> enable_wal(Connection& conn, std::chrono::milliseconds patience) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto attempt = [&]() -> std::expected<void, StoreError> {
      auto st = TAVO_TRY(conn.prepare("PRAGMA journal_mode = WAL"));
      TAVO_TRY(st.step());  // the resulting mode is one text column, not examined
      return {};
    }();
    if (attempt) return {};
    const auto* err = attempt.error().as<StoreError::Sqlite>();
    const bool busy = err != nullptr && (err->code & 0xFF) == SQLITE_BUSY;
    if (!busy || std::chrono::steady_clock::now() - start >= patience) return attempt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::expected<SqliteStore, StoreError> SqliteStore::open(const fs::path& path) {
  return open_with_clock(path, clock::shared_system_clock());
}

std::expected<SqliteStore, StoreError> SqliteStore::open_with_clock(const fs::path& path,
                                                                    clock::SharedClock clock) {
  register_extensions();
  auto found = TAVO_TRY(prepare_db_file(path));
  auto writer = TAVO_TRY(Connection::open(path, kWriterFlags));
  TAVO_TRY(set_up_writer(writer, path, found));
  TAVO_TRY(make_owner_only(path));
  accept_db_file(writer);
  if (!clock) clock = clock::shared_system_clock();
  const auto top = TAVO_TRY(writer.query_value<std::int64_t>("SELECT coalesce(max(id), 0) FROM chunk"));
  auto state = std::make_unique<State>(path, std::move(writer), usable_processors(), std::move(clock));
  state->next_chunk_id.store(top + 1);
  return SqliteStore(std::move(state));
}

// Mapped readers map up to SQLite's limit (2 GiB): the nearest-chunk re-ranking reads a few
// thousand rows scattered over a vector table that can pass a gigabyte, and every page beyond the
// mapped window costs a read call and a copy. Mapped pages are the kernel's page cache, shared and
// reclaimable, not memory of the process's own.
std::expected<Connection, StoreError> SqliteStore::open_reader(const fs::path& path, bool mapped) {
  auto conn = Connection::open(path, kReaderFlags);
  if (!conn) return conn;
  TAVO_TRY(conn->exec(std::string("PRAGMA busy_timeout = 5000;"
                                  "PRAGMA cache_size = -16384;") +
                      (mapped ? "PRAGMA mmap_size = 2147418112;" : "PRAGMA mmap_size = 0;")));
  return conn;
}

SqliteStore::SqliteStore(std::unique_ptr<State> state) : state_(std::move(state)) {}
SqliteStore::SqliteStore(SqliteStore&& other) noexcept = default;
SqliteStore& SqliteStore::operator=(SqliteStore&& other) noexcept = default;
SqliteStore::~SqliteStore() = default;

std::expected<void, StoreError> SqliteStore::run_write(detail::ConnectionStep step) const {
  State& s = *state_;
  s.merge_waiting.wait(true, std::memory_order_acquire);
  std::unique_lock lock(s.writer_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    reach(TestPoint::WriterBusy);
    lock.lock();
  }
  return s.write_held(step);
}

// The first caller to find no batch being written becomes the leader: it takes every slot queued
// so far, its own included, and writes them on the writer while later callers queue up for the
// next batch. A batch makes its claims first and then writes its results, each full-text row last.
// A failed batch is rolled back as a whole and each of its claims and results written alone, so
// one bad result costs the others nothing and none is lost. Exceptions reach their own callers.
//
// Claims join the batches because every level-1 job takes the writer twice, once to be claimed and
// once to be stored: on their own, claims come between the batches, and each batch then holds
// only the few results that arrived during one claim.
void SqliteStore::join_group(detail::GroupSlot& mine) const {
  State& s = *state_;
  std::unique_lock lock(s.group_mutex);
  s.group_queue.push_back(&mine);
  while (!mine.done()) {
    if (s.group_leader) {
      reach(TestPoint::GroupWaiting);
      s.group_cv.wait(lock);
      continue;
    }
    s.group_leader = true;
    const std::vector<detail::GroupSlot*> batch = std::exchange(s.group_queue, {});
    lock.unlock();
    const std::int64_t now = clock().now();
    // One claim (result -1) or one result of a slot.
    struct Unit {
      detail::GroupSlot* slot;
      std::ptrdiff_t result;
    };
    std::vector<Unit> units;
    for (detail::GroupSlot* slot : batch) {
      if (slot->claim != nullptr) units.push_back({slot, -1});
      for (std::size_t i = 0; i < slot->results.size(); ++i)
        units.push_back({slot, static_cast<std::ptrdiff_t>(i)});
      slot->result_outcomes.assign(slot->results.size(), {});
    }
    auto write_some = [&](std::span<const Unit> some) {
      auto step = [&](Connection& c) -> std::expected<void, StoreError> {
        std::vector<const detail::PreparedLevel1*> results;
        results.reserve(some.size());
        for (const Unit& u : some) {
          if (u.result < 0) {
            detail::ClaimRequest& r = *u.slot->claim;
            r.claimed = TAVO_TRY(detail::claim_jobs(c, r.level, r.limit, r.now));
          }
        }
        for (const Unit& u : some) {
          if (u.result >= 0) results.push_back(&u.slot->results[static_cast<std::size_t>(u.result)]);
        }
        return write_level1(c, results, now);
      };
      return run_write(detail::ConnectionStep(step));
    };
    auto set_outcome = [](const Unit& u, std::expected<void, StoreError> outcome) {
      if (u.result < 0) {
        u.slot->claim_outcome = std::move(outcome);
      } else {
        u.slot->result_outcomes[static_cast<std::size_t>(u.result)] = std::move(outcome);
      }
    };
    try {
      auto together = write_some(units);
      if (together || units.size() == 1) {
        for (const Unit& u : units) set_outcome(u, together);
      } else {
        for (const Unit& u : units) {
          try {
            set_outcome(u, write_some(std::span(&u, 1)));
          } catch (...) {
            if (!u.slot->thrown) u.slot->thrown = std::current_exception();
          }
        }
      }
    } catch (...) {
      for (detail::GroupSlot* slot : batch) slot->thrown = std::current_exception();
    }
    s.fts_merger.wake();
    lock.lock();
    for (detail::GroupSlot* slot : batch) slot->written = true;
    s.group_leader = false;
    s.group_cv.notify_all();
  }
  if (mine.thrown) std::rethrow_exception(mine.thrown);
}

std::int64_t SqliteStore::reserve_chunk_ids(std::size_t n) const {
  if (n == 0) return 0;
  return state_->next_chunk_id.fetch_add(static_cast<std::int64_t>(n));
}

std::expected<void, StoreError> SqliteStore::note_chunk_ids(Connection& c) const {
  const auto top = TAVO_TRY(c.query_value<std::int64_t>("SELECT coalesce(max(id), 0) FROM chunk"));
  std::int64_t next = state_->next_chunk_id.load();
  while (next <= top && !state_->next_chunk_id.compare_exchange_weak(next, top + 1)) {
  }
  return {};
}

namespace {
std::size_t chunk_count(const Level1Result& r) {
  return r.content ? r.content->chunks.size() : 0;
}
}  // namespace

std::expected<void, StoreError> SqliteStore::store_level1(const Level1Result& result) const {
  const detail::PreparedLevel1 prepared =
      detail::prepare_level1(result, reserve_chunk_ids(chunk_count(result)));
  detail::GroupSlot mine;
  mine.results = std::span(&prepared, 1);
  join_group(mine);
  return std::move(mine.result_outcomes.front());
}

std::vector<detail::PreparedLevel1> SqliteStore::prepare_batch(std::span<const Level1Result> results) const {
  std::vector<detail::PreparedLevel1> prepared;
  prepared.reserve(results.size());
  for (const Level1Result& r : results)
    prepared.push_back(detail::prepare_level1(r, reserve_chunk_ids(chunk_count(r))));
  detail::prebuild_fts(prepared);
  return prepared;
}

StoredAndClaimed SqliteStore::write_batch(std::span<const detail::PreparedLevel1> prepared,
                                          std::uint8_t target_level, std::uint64_t limit) const {
  detail::ClaimRequest request{target_level, limit, clock().now(), {}};
  detail::GroupSlot mine;
  if (limit > 0) mine.claim = &request;
  mine.results = prepared;
  StoredAndClaimed out{{}, std::vector<model::QueueEntry>{}};
  if (mine.claim == nullptr && prepared.empty()) return out;
  join_group(mine);
  out.stored = std::move(mine.result_outcomes);
  if (mine.claim_outcome && !*mine.claim_outcome) {
    out.claimed = std::unexpected(std::move(mine.claim_outcome->error()));
  } else {
    out.claimed = detail::in_claim_order(std::move(request.claimed));
  }
  return out;
}

StoredAndClaimed SqliteStore::store_and_claim(std::span<const Level1Result> results,
                                              std::uint8_t target_level, std::uint64_t limit) const {
  const std::vector<detail::PreparedLevel1> prepared = prepare_batch(results);
  return write_batch(prepared, target_level, limit);
}

Level1Exchange::Level1Exchange(std::unique_ptr<detail::Exchange> parts) : parts_(std::move(parts)) {}
Level1Exchange::Level1Exchange(Level1Exchange&&) noexcept = default;
Level1Exchange& Level1Exchange::operator=(Level1Exchange&&) noexcept = default;
Level1Exchange::~Level1Exchange() = default;

Level1Exchange SqliteStore::prepare_exchange(std::vector<Level1Result> results, std::uint8_t target_level,
                                             std::uint64_t limit) const {
  auto parts = std::make_unique<detail::Exchange>();
  parts->results = std::move(results);
  parts->prepared = prepare_batch(parts->results);
  parts->level = target_level;
  parts->limit = limit;
  return Level1Exchange(std::move(parts));
}

StoredAndClaimed SqliteStore::write_exchange(Level1Exchange exchange) const {
  const detail::Exchange& parts = *exchange.parts_;
  return write_batch(parts.prepared, parts.level, parts.limit);
}

// VACUUM (full) copies the whole database through temporary storage; with temp_store = MEMORY
// that copy would be as large as the database, in memory. Maintenance therefore runs with
// temp_store = FILE (SQLite's temporary files are created 0600 and unlinked at once) and puts
// MEMORY back afterwards for normal work.
std::expected<void, StoreError> SqliteStore::run_maintain(detail::ConnectionStep step) const {
  State& s = *state_;
  std::lock_guard lock(s.writer_mutex);
  if (s.writer_poisoned) throw std::logic_error("writer poisoned");
  // Maintenance makes its own checkpoints on the writer; the thread's must not hold the log then.
  const auto background = s.checkpointer.pause();
  if (auto ok = s.writer.exec("PRAGMA temp_store = FILE;"); !ok) return ok;
  std::expected<void, StoreError> result;
  try {
    result = step(s.writer);
  } catch (...) {
    s.writer_poisoned = true;
    s.writer.rollback_if_open();
    throw;
  }
  s.writer.rollback_if_open();  // maintenance opens no transaction; never leave one behind
  auto restored = s.writer.exec("PRAGMA temp_store = MEMORY;");
  if (!result) return result;
  return restored;
}

std::expected<void, StoreError> SqliteStore::run_read(detail::ReaderStep step, bool mapped) const {
  State& s = *state_;
  std::vector<Connection>& pool = mapped ? s.mapped_readers : s.readers;
  std::optional<Connection> conn;
  {
    std::lock_guard lock(s.readers_mutex);
    if (s.readers_poisoned) throw std::logic_error("reader pool poisoned");
    if (!pool.empty()) {
      conn.emplace(std::move(pool.back()));
      pool.pop_back();
    }
  }
  // A new reader is opened outside the pool lock: opening reads the schema, and under concurrent
  // searches the pool often runs dry, so holding the lock here would make every other read wait
  // for the opening.
  if (!conn) conn.emplace(TAVO_TRY(open_reader(s.path, mapped)));
  // A throwing step closes the reader on the way out instead of returning it.
  step(*conn);
  conn->rollback_if_open();
  std::lock_guard lock(s.readers_mutex);
  if (!s.readers_poisoned && pool.size() < s.max_readers) pool.push_back(std::move(*conn));
  return {};
}

void SqliteStore::run_with_bits(detail::BitsStep step) const {
  State& s = *state_;
  std::lock_guard lock(s.bits_mutex);
  if (s.bits_poisoned) throw std::logic_error("bit index map poisoned");
  try {
    step(s.bits);
  } catch (...) {
    s.bits_poisoned = true;
    throw;
  }
}

std::expected<std::vector<std::string>, StoreError> SqliteStore::models(Connection& conn) const {
  return list_models(conn);
}

std::expected<std::uint64_t, StoreError> SqliteStore::merge_text_segments() const {
  return state_->fts_merger.merge_now();
}

void SqliteStore::wake_text_merges() const {
  state_->fts_merger.wake();
}

void SqliteStore::set_test_hook(std::function<void(TestPoint)> hook) {
  state_->test_hook = std::move(hook);
}

void SqliteStore::reach(TestPoint point) const {
  if (state_->test_hook) state_->test_hook(point);
}

const fs::path& SqliteStore::path() const {
  return state_->path;
}
const clock::Clock& SqliteStore::clock() const {
  return *state_->clock;
}
const clock::SharedClock& SqliteStore::shared_clock() const {
  return state_->clock;
}
std::size_t SqliteStore::max_readers() const {
  return state_->max_readers;
}

std::size_t SqliteStore::idle_readers() const {
  std::lock_guard lock(state_->readers_mutex);
  return state_->readers.size();
}

}  // namespace tavo_core::store::sqlite
