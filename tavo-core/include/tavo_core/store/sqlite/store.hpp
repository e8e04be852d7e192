// The index store: the one SQLite database of the system, opened once by the indexing service
// and shared by reference with every thread for the life of the process.
//
// `SqliteStore` owns the database file, one writer connection, a pool of read-only connections,
// the per-model bit indexes and a clock.
//
// Its operations are grouped by role into the concepts ItemStore (item_store.hpp), SourceStore,
// PendingStore and MetaStore (source_store.hpp), ChunkStore (chunk_store.hpp), VectorStore
// (vector_store.hpp), TagStore (tag_store.hpp) and QueueStore (queue_store.hpp). Engine code takes
// the narrowest concept it needs as a template parameter, never this class; only the service and
// maintenance code call the class itself. The static_assert at the end of this file keeps the
// class and the concepts in step.
//
// Locks. Three mutexes guard the parts — writer, reader pool, bit-index map. Two nestings exist,
// both with the writer outside: writer then bit-index map, while ensure_bits_loaded puts a loaded
// index into the map (so no put_vectors can commit between the read of the codes and the index
// taking over their upkeep); and writer then reader pool, for a read borrowed inside a write. The
// pool and the map are never held together, and nothing waits for the writer while holding
// either, so the order cannot deadlock. The background checkpointer's own mutex comes after the
// writer whenever both are held (src/store/sqlite/checkpointer.hpp). This paragraph is the one
// statement of the order; the code that nests points here.
//
// Every store operation (the item, content, chunk, vector, queue, source, tag and maintenance
// operations built on this class) follows one of these disciplines:
//
//   write(op)      Writes. Locks the writer, runs "BEGIN IMMEDIATE", op(writer), "COMMIT". If op
//                  fails (or throws) or the COMMIT fails, the transaction is rolled back and the
//                  first error returned: nothing of the operation remains. An operation that
//                  needs several statements runs them all inside its one op. Long batch writes
//                  that must let other writers in between call write() once per batch.
//   read(op)       Reads. Borrows an idle reader (last in, first out; a new one is opened at once
//                  when none is idle — there is no waiting and no bound on readers in use), runs
//                  op(reader) without any store lock, and gives the reader back whatever op
//                  answered. At most `max_readers()` idle readers are kept; a reader coming back
//                  to a full pool is closed. Reads run in parallel with each other and with the
//                  writer and see the database as of their statement's start (write-ahead log).
//   read_mapped(op)
//                  Reads that scan (vector distances, full-text matching): as read(), on a pool
//                  of its own whose readers map the database file (up to 2 GiB). The others
//                  read through the page cache: SQLite drops a reader's whole mapping at its
//                  first read after any write, and a dropped mapping costs every thread of the
//                  process a TLB flush and a page fault for each page touched again, which the
//                  small reads that indexing interleaves with its writes cannot earn back.
//   maintain(op)   Storage maintenance that cannot run inside a transaction (VACUUM, incremental
//                  vacuum, WAL checkpoints): holds the writer lock without opening a transaction.
//   with_bit_indexes(op)
//                  op(map) under the bit-index mutex. Never run SQL inside it: load rows first,
//                  then take the lock to fill or query the in-memory index.
//
// In every discipline `op` is any callable taking `Connection&` (or the map) and returning
// std::expected<T, StoreError>; its result is the operation's result. Statements come from the
// connection: `cached(sql)` for fixed SQL text (each connection keeps the 16 most recently used),
// `prepare(sql)` for text assembled per call. Caller values are always bound as parameters; only
// table names made by `safe_model` (between double quotes), LIMIT/OFFSET numbers and fixed words
// are ever written into SQL text. A connection handed to op must not be kept after op returns,
// and op must not call write() or maintain() of the same store (the writer mutex is not
// recursive); a read() from inside a write sees the database without the write's changes.
//
// Faults: an exception escaping op while the writer is held marks the writer broken ("writer
// poisoned"); a fault while the reader pool is locked marks the pool broken ("reader pool
// poisoned"); a fault inside with_bit_indexes marks the map broken. Every later use of a broken
// part throws std::logic_error with that message. No ordinary input leads there: store errors are
// values, never exceptions. A reader whose op threw is closed instead of returned to the pool.
//
// Opening (`open`) creates the owner-only folder chain and the owner-only database file when
// missing (built under a temporary name and linked into place, so the path never holds an empty
// file), tightens the mode of an existing database file (and its -wal and -shm files) to 0600
// before SQLite opens it, and refuses, changing nothing: a link, folder or FIFO at any of the
// three paths, a file its owner may not read and write (`Io`), and an existing file that is not a
// whole database of this store — empty, cut short, not SQLite, a -wal of another database, a
// schema or quick check that finds damage (`Sqlite`, SQLITE_NOTADB or SQLITE_CORRUPT, naming the
// file, which the user moves aside). It then sets up the writer (busy time-out 5 s, incremental auto-vacuum
// on a new file, write-ahead logging, synchronous NORMAL, foreign keys, 64 MiB page cache, no mmap,
// in-memory temporary storage, WAL limit 64 MiB; the log is copied into the database by a thread
// of the store's own rather than by the commits, checkpointer.hpp), applies the schema migrations, completes
// a bulk load that a crash interrupted, and converts legacy vector tables. A database of a newer schema is
// refused before anything is written. No half-opened store is ever returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavo_core/clock.hpp"
#include "tavo_core/model.hpp"
#include "tavo_core/store/bitindex.hpp"
#include "tavo_core/store/chunk_store.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/item_filter.hpp"
#include "tavo_core/store/item_store.hpp"
#include "tavo_core/store/item_tag.hpp"
#include "tavo_core/store/queue_store.hpp"
#include "tavo_core/store/source_store.hpp"
#include "tavo_core/store/space_report.hpp"
#include "tavo_core/store/sqlite/connection.hpp"
#include "tavo_core/store/tag_store.hpp"
#include "tavo_core/store/vector_store.hpp"

namespace tavo_core::store::sqlite {

// The in-memory bit indexes, by model id.
using BitIndexMap = std::unordered_map<std::string, bitindex::BitIndex>;

namespace detail {
// The size the write-ahead log is cut back to when it starts again from its beginning.
inline constexpr std::int64_t kLogSizeLimit = 64ll << 20;
// A non-owning reference to a callable, for handing templated operations to the out-of-line
// locking code without an allocation.
template <typename Sig>
class FunctionRef;
template <typename R, typename... A>
class FunctionRef<R(A...)> {
 public:
  template <typename F>
  explicit FunctionRef(F& f)
      : obj_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};
using ConnectionStep = FunctionRef<std::expected<void, StoreError>(Connection&)>;
using ReaderStep = FunctionRef<void(Connection&)>;
using BitsStep = FunctionRef<void(BitIndexMap&)>;
// A level-1 result with the full-text form of its chunk texts, prepared on its caller's thread, and
// one caller's place in the group commit (level1_batch.hpp).
struct PreparedLevel1;
struct GroupSlot;
struct Exchange;
}  // namespace detail

// Level-1 results made ready for the writer on the caller's thread, with the claim to make beside
// them: what SqliteStore::prepare_exchange gives and write_exchange takes. Moves only.
class Level1Exchange {
 public:
  Level1Exchange(Level1Exchange&&) noexcept;
  Level1Exchange& operator=(Level1Exchange&&) noexcept;
  ~Level1Exchange();

 private:
  friend class SqliteStore;
  explicit Level1Exchange(std::unique_ptr<detail::Exchange> parts);
  std::unique_ptr<detail::Exchange> parts_;
};

// Switches `conn` to write-ahead logging. SQLITE_BUSY (another process holds a lock) is retried
// every 20 ms until `patience` has passed since the first attempt; each attempt may itself wait
// for the connection's busy time-out. Any other failure, or a busy one after that, is returned.
std::expected<void, StoreError> enable_wal(Connection& conn,
                                           std::chrono::milliseconds patience = std::chrono::seconds(5));

// Completes a bulk load (see begin_bulk_load) inside the caller's open IMMEDIATE transaction on
// the writer: fills both file-name tables for items that have no row there yet, re-creates the
// saved indexes and triggers that are missing, deletes the "bulk_load" key and logs
// "批量导入结束：索引已重建". It commits and begins again on the way (after the title rows and after
// each index), so a failure part way leaves the key and what was done so far, which the next
// completion builds on. Does nothing when the key is absent. A saved list that is not JSON of [type, name,
// sql] string triples is a `Json` error; a saved statement that is not, up to white space, the statement the
// store itself creates for that index or trigger of table item is a `Sqlite` error (SQLITE_CORRUPT), and then
// no saved statement runs at all.
//
// With both file-name tables empty and at least `side_fill_min_items` items in a store on disk,
// helper threads fill them in scratch files beside the database ("<database>-item_title_fts" and
// "<database>-item_title_bi", owner-only, removed afterwards) while the indexes are built, and
// they are copied in after the indexes; if that fails, the writer fills them itself.
inline constexpr std::int64_t kSideFillMinItems = 20000;
std::expected<void, StoreError> finish_bulk_load(Connection& writer,
                                                 std::int64_t side_fill_min_items = kSideFillMinItems);

// From begin_bulk_load on, helper threads follow the items as they are committed and fill both
// file-name tables in the same scratch files; the completion then only waits for what is left
// and copies them in (it checks them against the items first, and fills them again from the
// items where the two differ). The rows each helper has added so far, the fewer of the two, for
// a writer whose bulk load they follow; nothing otherwise.
std::optional<std::int64_t> bulk_title_progress(Connection& writer);

class SqliteStore {
 public:
  // `open_with_clock` with the system clock.
  static std::expected<SqliteStore, StoreError> open(const std::filesystem::path& path);
  // Opens or creates the database at `path` (see the file comment); `clock` stamps queue work,
  // deferrals, content rows and model registrations.
  static std::expected<SqliteStore, StoreError> open_with_clock(const std::filesystem::path& path,
                                                                clock::SharedClock clock);
  // A new read-only connection on `path` (busy time-out 5 s, 16 MiB page cache, and a map of up to
  // 2 GiB when `mapped`, as read_mapped's readers have; read's readers have none).
  static std::expected<Connection, StoreError> open_reader(const std::filesystem::path& path,
                                                           bool mapped = true);

  SqliteStore(SqliteStore&& other) noexcept;
  SqliteStore& operator=(SqliteStore&& other) noexcept;
  ~SqliteStore();

  template <typename Op>
  auto write(Op&& op) const -> std::invoke_result_t<Op&, Connection&>;
  template <typename Op>
  auto read(Op&& op) const -> std::invoke_result_t<Op&, Connection&>;
  template <typename Op>
  auto read_mapped(Op&& op) const -> std::invoke_result_t<Op&, Connection&>;
  template <typename Op>
  auto maintain(Op&& op) const -> std::invoke_result_t<Op&, Connection&>;
  template <typename Op>
  auto with_bit_indexes(Op&& op) const -> std::invoke_result_t<Op&, BitIndexMap&>;

  // Enters bulk-load mode for a first import into an empty item table: removes the item table's
  // indexes and triggers (all but the unique (source_id, uri) index, which has no SQL text) and
  // saves their definitions under the meta key "bulk_load", in one write transaction. True when
  // the store is in bulk-load mode afterwards (entered now or before); false, changing nothing,
  // when the item table holds any row.
  std::expected<bool, StoreError> begin_bulk_load() const;
  // Completes a bulk load under way (finish_bulk_load, holding the writer throughout); nothing
  // otherwise.
  std::expected<void, StoreError> end_bulk_load() const;

  // "SELECT id FROM model" on the given connection (a reader, or the writer inside a write).
  std::expected<std::vector<std::string>, StoreError> models(Connection& conn) const;

  const std::filesystem::path& path() const;
  const clock::Clock& clock() const;
  const clock::SharedClock& shared_clock() const;
  // The most idle readers the pool keeps: the processors this process may run on, else 4.
  std::size_t max_readers() const;
  // How many idle readers the pool holds now.
  std::size_t idle_readers() const;

  // Test seam: points in the store's own work where a test may run code, to make one interleaving
  // of threads certain instead of likely. Nothing outside tests sets a hook; set it (or clear it
  // with an empty function) while no other thread uses the store.
  enum class TestPoint {
    WriterBusy,      // a write is about to wait for the writer, which another thread holds
    PutMeanRead,     // put_vectors read the model's mean (holding the writer) and has written nothing yet
    IndexCodesRead,  // ensure_bits_loaded read the codes (holding the writer); the index is not in the map
    GroupWaiting,    // store_level1 or claim waits for the batch being written by another thread
    FtsMergeBuilt,   // a merge of full-text segments is built and about to be swapped in (merging thread)
    FtsSegmentsWritten,  // a level-1 batch's own full-text segment went in as built (writer held)
  };
  void set_test_hook(std::function<void(TestPoint)> hook);

  // Items: level-0 rows, index levels and states, renames, deletion with unshared content
  // (the write half of ItemStore; implemented in items.cpp).
  //
  // Inserts or updates one level-0 row per meta (unique per source and URI) and returns the item
  // ids in input order. 5000 rows per transaction; the writer is released between batches, and a
  // failing batch is rolled back while earlier ones stay. A new row is level 0, "unsupported" for
  // a name-only meta, else "ok"; an existing row keeps its id, level, state, hash and summary.
  std::expected<std::vector<std::int64_t>, StoreError> upsert_items(
      std::int64_t source_id, std::span<const model::ItemMeta> metas) const;
  // The same rows as upsert_items, for a first import where almost no meta has a row yet: each
  // row is inserted without looking it up first and without reading its id back; only a meta
  // whose (source, URI) row exists already takes upsert_items's path. 20000 rows per
  // transaction. Returns the number of new rows.
  std::expected<std::uint64_t, StoreError> insert_new_items(std::int64_t source_id,
                                                            std::span<const model::ItemMeta> metas) const;
  // Moves the item from level `from` to `to` = from + 1 (else InvalidLevelTransition, nothing
  // touched); false when the item is gone or no longer at `from`.
  std::expected<bool, StoreError> advance_level(std::int64_t id, std::uint8_t from, std::uint8_t to) const;
  // Level 0; terminal states back to "ok" ("ok" and "offline" stay); the hash stays.
  std::expected<void, StoreError> reset_level(std::int64_t id) const;
  std::expected<void, StoreError> set_state(std::int64_t id, model::ItemState state) const;
  std::expected<void, StoreError> set_content_hash(std::int64_t id, const model::Hash& hash) const;
  // JSON merge patch (RFC 7396) of the item's extra object; the patch must be an object.
  std::expected<void, StoreError> merge_extra(std::int64_t id, const nlohmann::json& patch) const;
  // NotFound "item {id}" when there is no such item.
  std::expected<void, StoreError> rename(std::int64_t id, std::string_view uri, std::string_view title) const;
  // Deletes the items and, in the same transaction, the content no remaining item shares. Empties
  // the in-memory bit indexes first (they are rebuilt from the database when next needed).
  std::expected<void, StoreError> delete_items(std::span<const std::int64_t> ids) const;
  // Level 0, "restricted", no hash, no jobs; purges content no remaining item shares, like delete.
  std::expected<void, StoreError> restrict(std::span<const std::int64_t> ids) const;
  // "restricted" items back to "ok" (their level stays 0, so the backlog finds them again).
  std::expected<void, StoreError> unrestrict(std::span<const std::int64_t> ids) const;
  // Items at level 1 count as done at level 2 without vectors; their level-2 jobs go.
  std::expected<void, StoreError> skip_l2(std::span<const std::int64_t> ids) const;
  // The source's "extract_failed" items back to level 0 "ok" without jobs, and the retry delay of
  // every job of the source cleared. Returns the number of items turned back.
  std::expected<std::uint64_t, StoreError> requeue_extract_failed(std::int64_t source_id) const;

  // Content: extracted text stored once per content hash, chunks in zstd blocks, full-text search
  // (the ChunkStore operations; implemented in content.cpp).
  std::expected<bool, StoreError> has_content(const model::Hash& hash) const;
  // Stores a new content with its chunks (seq 0, 1, … in the given order), their full-text rows and
  // their blocks, in one transaction. A content that exists already is left exactly as it is.
  std::expected<void, StoreError> put_content(const model::Hash& hash, std::string_view mime,
                                              std::span<const model::Section> sections,
                                              std::span<const model::ChunkText> chunks) const;
  // Writes one item's level-1 result: the content as put_content does (a stored hash is left as it
  // is) with the page count, the item's content hash, "needs_ocr" when asked, level 0 → 1 and then
  // either the level-2 job or level 2 at once, and the job's completion. Results that callers on
  // other threads hand in meanwhile share one transaction (group commit), with every full-text row
  // written last so the full-text index takes them in one segment. When that transaction fails,
  // each result is written again in a transaction of its own, so each caller gets the outcome of
  // its own result exactly as if it had written alone.
  std::expected<void, StoreError> store_level1(const Level1Result& result) const;
  // Writes the results as store_level1 does and then claims up to `limit` jobs of the level as
  // claim does, in one turn of the group commit: a caller that holds its results until it needs
  // new jobs waits for the writer once for all of them. The claim is made first in the batch; with
  // limit 0 nothing is claimed. When the batch fails, the claim and each result are written again
  // alone, and each outcome is reported on its own.
  StoredAndClaimed store_and_claim(std::span<const Level1Result> results, std::uint8_t target_level,
                                   std::uint64_t limit) const;
  // store_and_claim in two halves, so that a caller can leave the wait for the writer to another
  // thread: prepare_exchange does, on the calling thread, all the work that needs no writer (the
  // full-text form and tokens of the chunk texts, their blocks, the batch's full-text segment);
  // write_exchange, on any thread, takes its turn in the group commit and answers as
  // store_and_claim does. The claim is made with the clock's reading at write_exchange.
  Level1Exchange prepare_exchange(std::vector<Level1Result> results, std::uint8_t target_level,
                                  std::uint64_t limit) const;
  StoredAndClaimed write_exchange(Level1Exchange exchange) const;
  // The full-text segments that these writes add are merged by a thread of the store, beside the
  // writer (see fts_merge.hpp). This merges, on the calling thread, every level that is due now and
  // returns how many merges it made (for tests and benchmarks that want the index settled).
  std::expected<std::uint64_t, StoreError> merge_text_segments() const;
  // NotFound "content Hash(…)" when the content is not stored.
  std::expected<std::vector<model::Section>, StoreError> sections_for(const model::Hash& hash) const;
  std::expected<std::optional<std::uint32_t>, StoreError> content_pages(const model::Hash& hash) const;
  // Sets the page count of a stored content; an absent content is left absent (no error).
  std::expected<void, StoreError> set_content_pages(const model::Hash& hash, std::uint32_t pages) const;
  // The chunks whose seq lies in `range` (all without one), ascending seq. Packed texts come from
  // their blocks, reading only the blocks that can hold the range; a packed chunk whose block lacks
  // it reads as the empty text.
  std::expected<std::vector<model::Chunk>, StoreError> chunks_for(
      const model::Hash& hash, std::optional<SeqRange> range = std::nullopt) const;
  // NotFound "chunk {id}", or "chunk {id} 的压缩块" when its block lacks the entry.
  std::expected<std::string, StoreError> chunk_text(std::int64_t chunk_id) const;
  // NotFound "chunk {id}".
  std::expected<std::uint32_t, StoreError> chunk_seq(std::int64_t chunk_id) const;
  // Ids of the content's chunks with seq >= `seq`, in no particular order.
  std::expected<std::vector<std::int64_t>, StoreError> chunk_ids_from(const model::Hash& hash,
                                                                      std::uint32_t seq) const;
  // (chunk id, content hash) per given id in input order; unknown ids are skipped.
  std::expected<std::vector<std::pair<std::int64_t, model::Hash>>, StoreError> chunk_owners(
      std::span<const std::int64_t> chunk_ids) const;
  // Full-text search over chunk texts: (chunk id, score), best first, at most `limit`. Any query
  // text is accepted; one without searchable terms gives an empty list without touching the
  // database. Nothing is joined: chunks of offline, restricted or deleted items come back too.
  std::expected<std::vector<std::pair<std::int64_t, float>>, StoreError> search_text(
      std::string_view query, std::uint64_t limit) const;
  // Moves the plain text of chunk rows written before blocks existed into blocks, all rows of up
  // to `limit` content hashes in one transaction, and marks a full vacuum as due. Returns the
  // number of hashes converted.
  std::expected<std::uint64_t, StoreError> pack_legacy_chunks(std::uint64_t limit) const;
  // Deletes one content with its chunks, blocks, full-text rows and the chunks' vectors in every
  // given model's tables. Runs on the caller's writer inside the caller's transaction; the caller
  // has made sure no item uses the hash and keeps the bit indexes in step.
  static std::expected<void, StoreError> purge_content(Connection& writer, std::span<const std::uint8_t> hash,
                                                       std::span<const std::string> model_ids);
  // Queue: jobs claimed by priority, deferred, failed (table index_queue). One row per (item,
  // target level); a job fails for good at its third failed attempt. Times come from the clock.
  //
  // Adds or refreshes jobs (item id, target level, priority), 5000 per transaction. A new job is
  // pending; an existing one takes the new priority and loses its not_before; a failed one is
  // revived (pending, 0 attempts, no error, enqueued now); a pending or running one keeps its state.
  std::expected<void, StoreError> enqueue(std::int64_t item_id, std::uint8_t target_level,
                                          double priority) const;
  std::expected<void, StoreError> enqueue_many(
      std::span<const std::tuple<std::int64_t, std::uint8_t, double>> jobs) const;
  // Marks up to `limit` due pending jobs of the level as running, in one statement (no job is
  // ever handed to two callers), and returns them by priority (descending), enqueued_at, id.
  // Claims made while other threads write level-1 results or claim share their transaction
  // (store_level1), ahead of the results; a claim in a batch that fails is made again alone.
  std::expected<std::vector<model::QueueEntry>, StoreError> claim(std::uint8_t target_level,
                                                                  std::uint64_t limit) const;
  // The job is done: its row goes.
  std::expected<void, StoreError> complete(std::int64_t job_id) const;
  // Counts a failed attempt and keeps the error text; the third makes the job "failed".
  std::expected<void, StoreError> fail(std::int64_t job_id, std::string_view error) const;
  // Back to pending, not claimable before now + delay; no attempt is counted.
  std::expected<void, StoreError> defer(std::int64_t job_id, std::int64_t delay_seconds) const;
  // Back to pending; attempts, error and not_before stay.
  std::expected<void, StoreError> release(std::int64_t job_id) const;
  // Puts back running jobs claimed before now - max_age; returns how many.
  std::expected<std::uint64_t, StoreError> release_stale(std::int64_t max_age_seconds) const;
  // At start-up: every running job counts a failed attempt ("进程中断"); an "ok" item whose running
  // level-1 job thereby fails for good becomes "extract_failed". Returns the jobs that were running.
  std::expected<std::uint64_t, StoreError> recover_interrupted() const;
  // Pending and running jobs of the level (failed ones do not count).
  std::expected<std::int64_t, StoreError> active_count(std::uint8_t target_level) const;

  // Tags: named tags with a facet on items, who attached them, and the user's confirmation.
  //
  // Links each (name, facet) tag to the item, creating missing tags; an existing link keeps its
  // origin and confirmation. NotFound "item {id}" when the item does not exist.
  std::expected<void, StoreError> add_tags(std::int64_t item_id,
                                           std::span<const std::pair<std::string, std::string>> tags,
                                           std::string_view origin) const;
  // The item's tags by facet, then name.
  std::expected<std::vector<ItemTag>, StoreError> tags_for(std::int64_t item_id) const;
  // Detach / confirm the item's links to every tag of that name, whatever the facet. NotFound
  // "item {id} 上的标签 {name}" when the item carries no such tag.
  std::expected<void, StoreError> remove_tag(std::int64_t item_id, std::string_view name) const;
  std::expected<void, StoreError> confirm_tag(std::int64_t item_id, std::string_view name) const;
  // Ids of the items carrying a tag of every given name (facets play no part; a name given twice
  // counts once). Empty for an empty list.
  std::expected<std::unordered_set<std::int64_t>, StoreError> items_with_all_tags(
      std::span<const std::string> names) const;

  // Maintenance: the file's space, full and incremental vacuum, WAL checkpoints. The writer
  // operations hold the writer lock without a transaction (a VACUUM cannot run inside one), so
  // every write waits while they run; reads go on.
  std::expected<SpaceReport, StoreError> space() const;
  // Rebuilds the file compactly (switching it to auto_vacuum INCREMENTAL), clears "vacuum_due" and
  // truncates the WAL. The copy is built in a temporary file, never in memory. A failed VACUUM
  // leaves the database and "vacuum_due" as they were.
  std::expected<void, StoreError> vacuum() const;
  // Hands up to `pages` free pages back to the file system (INCREMENTAL mode only; a no-op
  // otherwise), then truncates the WAL.
  std::expected<void, StoreError> incremental_vacuum(std::uint64_t pages) const;
  // True when the whole WAL was copied back and truncated; false when a reader blocked part of it.
  std::expected<bool, StoreError> wal_checkpoint_truncate() const;
  // Number of items of a kind (on a reader).
  std::expected<std::int64_t, StoreError> count_kind(std::string_view kind) const;

  // Vectors: registered models, one vector per chunk, nearest chunks by exact scan or bit index.
  //
  // Every model owns a float table and a code table (vector_tables.hpp). Up to kExactScanLimit
  // vectors a query is an exact scan with vec_distance_cosine; above it the model's in-memory bit
  // index keeps the Hamming-nearest fifth of its codes (at least 20 000), ranks them by an estimate
  // from the query's values, and the best are measured exactly in rounds until the rest can be
  // expected to stay out of the k nearest (at most max(min(100·k, 5000), 4000) of them). Results
  // carry exact distances; equal distances keep Hamming order. Codes are always taken against
  // the mean stored under "vec.<model>.mean" at the moment they are written (the sign of each
  // component while none is stored).
  static constexpr std::uint64_t kExactScanLimit = 20000;
  // Registers the model (dim, provider "unspecified", now) unless known, and creates its tables
  // if missing. A known model keeps its row.
  std::expected<void, StoreError> register_model(std::string_view model, std::uint64_t dim) const;
  std::expected<std::optional<std::string>, StoreError> current_model() const;
  std::expected<void, StoreError> set_current_model(std::string_view model) const;
  // Drops the model's tables (a legacy one too), its mean, its row and its loaded index.
  // "current_model_id" is left as it is.
  std::expected<void, StoreError> drop_model(std::string_view model) const;
  // Stores (or replaces) the vector and code of each chunk, in one transaction; then updates the
  // loaded index. The model must be registered.
  std::expected<void, StoreError> put_vectors(
      std::string_view model, std::span<const std::pair<std::int64_t, std::vector<float>>> items) const;
  std::expected<std::optional<std::vector<float>>, StoreError> get_vector(std::string_view model,
                                                                          std::int64_t chunk_id) const;
  // The given ids that have no vector, in input order (repeats kept); all of them when the model
  // has no table.
  std::expected<std::vector<std::int64_t>, StoreError> missing_vectors(
      std::string_view model, std::span<const std::int64_t> chunk_ids) const;
  // How many vectors the model holds (0 without a table).
  std::expected<std::uint64_t, StoreError> count_vectors(std::string_view model) const;
  // Deletes the vectors (and codes) of the given chunks; the chunks themselves stay.
  std::expected<void, StoreError> delete_vectors(std::string_view model,
                                                 std::span<const std::int64_t> chunk_ids) const;
  // Up to k (chunk id, cosine distance), nearest first. Chunks whose distance is undefined (a
  // zero-length stored vector, or a zero-length query) never appear. Empty for an unknown model.
  std::expected<std::vector<std::pair<std::int64_t, float>>, StoreError> knn(std::string_view model,
                                                                             std::span<const float> query,
                                                                             std::uint64_t k) const;
  // The exact scan of knn whatever the number of vectors: the reference the bit-index path is
  // measured against.
  std::expected<std::vector<std::pair<std::int64_t, float>>, StoreError> knn_exact(
      std::string_view model, std::span<const float> query, std::uint64_t k) const;
  // The stored mean; empty when none is stored or it does not read as a JSON array of numbers.
  std::expected<std::vector<float>, StoreError> vector_mean(std::string_view model) const;
  // Makes sure the model's bit index is in memory: computes and stores the mean if there is none
  // (and rewrites every code against it), rewrites the codes if their count differs from the
  // vectors', then loads the codes. The load holds the writer and puts the index into the map
  // before releasing it (see Locks in the file comment).
  std::expected<void, StoreError> ensure_bits_loaded(std::string_view model) const;
  // Loads the current model's bit index when it has more than kExactScanLimit vectors, so the
  // first query does not pay for it.
  std::expected<void, StoreError> warm_vector_index() const;

  // File names: the best-matching items by title, (item id, score) best first; never offline ones.
  //
  // A query with a word of 3+ characters runs on the trigram title table (title or squashed
  // title), its shorter words narrowing the hits by LIKE; a query of short words only runs on the
  // bigram table; short words the bigram table cannot express (punctuation, CJK mixed with other
  // characters) fall back to a LIKE scan of the item table, newest first with score 1. Scores are
  // the negated bm25 of the statement that ran (1.0 for LIKE) and only comparable within a call.
  std::expected<std::vector<std::pair<std::int64_t, float>>, StoreError> search_title(
      std::string_view query, std::uint64_t limit) const;
  // Readies idle mapped readers for the first file-name searches, as the service does once at
  // start, in the background: opens up to kWarmReaders of them (as many as one search's legs
  // use at once), with the title search's functions, and reads the title tables' size records
  // through each, so the first searches neither open a reader nor touch those pages for the first
  // time. The pages are the database file's, in the kernel's page cache: nothing is copied. The
  // sizes read are kept on each reader (a byte per item and table) for ranking, until the
  // database changes.
  std::expected<void, StoreError> warm_title_index() const;
  static constexpr std::size_t kWarmReaders = 3;

  // Item queries: lookups, filtered listings, duplicates, progress counts, backlog, id and URI
  // lists (the read half of ItemStore). Each is one read on a pooled reader. Listings that serve
  // searches and reports leave offline items out; lookups by id, URI, inode and hash do not.
  std::expected<std::optional<model::Item>, StoreError> get(std::int64_t id) const;
  std::expected<std::optional<model::Item>, StoreError> find_by_uri(std::int64_t source_id,
                                                                    std::string_view uri) const;
  // Some item of the source with this inode (which one, when several share it, is unspecified).
  std::expected<std::optional<model::Item>, StoreError> find_by_inode(std::int64_t source_id,
                                                                      std::int64_t inode) const;
  // Non-offline items of the kind whose extra member at the JSON path is the string `value`, by
  // title; and how many there are.
  std::expected<std::vector<model::Item>, StoreError> find_extra_eq(std::string_view kind,
                                                                    std::string_view path,
                                                                    std::string_view value,
                                                                    std::int64_t limit) const;
  std::expected<std::int64_t, StoreError> count_extra_eq(std::string_view kind, std::string_view path,
                                                         std::string_view value) const;
  // Every item with this content hash, newest modification first, then by id.
  std::expected<std::vector<model::Item>, StoreError> items_by_hash(const model::Hash& hash) const;
  // Non-offline items passing the filter (its modification range included), newest first.
  std::expected<std::vector<model::Item>, StoreError> find_items(const ItemFilter& filter,
                                                                 std::int64_t limit) const;
  // Non-offline, non-folder items of at least min_size bytes, largest first, then by id.
  std::expected<std::vector<model::Item>, StoreError> largest_items(const ItemFilter& filter,
                                                                    std::int64_t min_size, std::int64_t limit,
                                                                    std::int64_t offset) const;
  // Non-offline items created or modified in [from, to), latest event in the window first, then
  // by id; the event time is the later of the two times that fall inside the window.
  std::expected<std::vector<model::Item>, StoreError> items_changed_between(std::int64_t from,
                                                                            std::int64_t to,
                                                                            const ItemFilter& filter,
                                                                            std::int64_t limit,
                                                                            std::int64_t offset) const;
  // Groups of two or more non-offline items of at least min_size bytes sharing a content hash, as
  // (hash, largest size), most wasted bytes (size × (copies − 1)) first, then by hash.
  std::expected<std::vector<std::pair<model::Hash, std::uint64_t>>, StoreError> duplicate_hashes(
      std::int64_t min_size, std::int64_t limit, std::int64_t offset) const;
  // Per source with items, ascending source id: items per level, all and not stuck.
  std::expected<std::vector<SourceLevelCounts>, StoreError> level_histograms_by_source() const;
  // "ok" items at level 0 or 1 without a job (in any state) for their next level, with that level.
  std::expected<std::vector<std::pair<model::Item, std::uint8_t>>, StoreError> backlog(
      std::int64_t limit) const;
  // Ids at the level (or at it and above), ascending.
  std::expected<std::vector<std::int64_t>, StoreError> ids_at_level(std::uint8_t level, bool at_least) const;
  std::expected<std::vector<std::int64_t>, StoreError> ids_in_state(model::ItemState state) const;
  // (id, uri, modified_at, size) of every item of the source, or of those whose URI starts with
  // the prefix (all of them when the prefix has no successor, e.g. when it is empty).
  std::expected<std::vector<model::UriRow>, StoreError> list_uris(std::int64_t source_id) const;
  std::expected<std::vector<model::UriRow>, StoreError> list_uris_under(std::int64_t source_id,
                                                                        std::string_view prefix) const;
  // The rows of list_uris_under handed to `on_row(id, uri, modified_at, size)` one at a time
  // while they are read, in no particular order. A range holding a large part of the table (a
  // whole root) is read in one pass over the table rather than through the URI index, which
  // would look each row up on its own.
  using UriRowSink = detail::FunctionRef<void(std::int64_t, std::string_view, std::int64_t, std::int64_t)>;
  std::expected<void, StoreError> each_uri_under(std::int64_t source_id, std::string_view prefix,
                                                 UriRowSink on_row) const;
  // Whether list_uris_under would list anything, found through the URI index at its first row.
  std::expected<bool, StoreError> any_uri_under(std::int64_t source_id, std::string_view prefix) const;

  // Sources: indexed roots, offline switching, moving items between roots, totals under a folder
  // (the SourceStore operations; implemented in sources.cpp).
  std::expected<std::optional<model::Source>, StoreError> get_source(std::int64_t id) const;
  // Ascending id.
  std::expected<std::vector<model::Source>, StoreError> list_sources() const;
  // The id of the (kind, root) source, created (online) when missing; an existing row is kept.
  std::expected<std::int64_t, StoreError> ensure_source(std::string_view kind, std::string_view root) const;
  // Deletes the source with its items (and their tags, events and jobs) and its change hints, and
  // its per-source key/value entries ("source.{id}.*", "bookmark.stamp.{id}"): source ids are
  // reused, and a later root with the same id must not inherit this one's cursor or stamps.
  // Content no remaining item shares is purged with its chunks and vectors, as delete_items does
  // (and the in-memory bit indexes are emptied first); shared content is left alone.
  std::expected<void, StoreError> remove_source(std::int64_t id) const;
  // Marks the source and turns its "ok" items "offline", or back: "offline" items to "ok".
  std::expected<void, StoreError> set_offline(std::int64_t id, bool offline) const;
  // NotFound "source {id}" when there is no such source.
  std::expected<bool, StoreError> is_offline(std::int64_t id) const;
  // Gives the items of source `from` to source `to`: all of them, or those inside the folder URI
  // `folder` (with or without its trailing "/"; the folder's own item and siblings such as
  // file:///a/bc of file:///a/b stay). An item whose URI `to` already holds stays behind.
  // Returns how many moved.
  std::expected<std::uint64_t, StoreError> move_items(std::int64_t from, std::int64_t to,
                                                      std::optional<std::string_view> folder) const;
  // (total size, count) of the items inside the folder URI in every source, leaving out folder
  // items and offline items. The folder's own item and its siblings are outside.
  std::expected<std::pair<std::uint64_t, std::uint64_t>, StoreError> size_under(
      std::string_view folder) const;
  // Every item inside the folder URI in every source, folders and offline items included.
  std::expected<std::uint64_t, StoreError> count_under(std::string_view folder) const;

  // Pending changes: a source's change hints, written before they are applied so that they
  // survive a crash or restart (the PendingStore operations; implemented in sources.cpp). The
  // empty path stands for the whole source.
  // In no particular order.
  std::expected<std::vector<model::PendingChange>, StoreError> list_pending(std::int64_t source_id) const;
  // One transaction; a known path keeps the smaller first_seen and the larger last_seen.
  std::expected<void, StoreError> record_pending(std::int64_t source_id,
                                                 std::span<const model::PendingChange> changes) const;
  std::expected<void, StoreError> remove_pending(std::int64_t source_id,
                                                 std::span<const std::string> paths) const;
  std::expected<void, StoreError> clear_pending(std::int64_t source_id) const;

  // Key/value entries: the store's and the engines' small persistent settings and markers (the
  // MetaStore operations; implemented in sources.cpp).
  std::expected<std::optional<std::string>, StoreError> get_meta(std::string_view key) const;
  std::expected<void, StoreError> set_meta(std::string_view key, std::string_view value) const;

 private:
  struct State;
  explicit SqliteStore(std::unique_ptr<State> state);

  std::expected<void, StoreError> run_write(detail::ConnectionStep step) const;
  // The group commit behind store_level1 and claim (store.cpp): the caller's slot is written in
  // one transaction with the slots other threads queue meanwhile. write_level1 writes the results
  // of a batch on the writer.
  void join_group(detail::GroupSlot& mine) const;
  // The results prepared for a group commit, each with its reserved chunk ids, and the batch's
  // full-text segment built; then their turn in the group commit, with a claim of up to `limit`.
  std::vector<detail::PreparedLevel1> prepare_batch(std::span<const Level1Result> results) const;
  StoredAndClaimed write_batch(std::span<const detail::PreparedLevel1> prepared, std::uint8_t target_level,
                               std::uint64_t limit) const;
  std::expected<void, StoreError> write_level1(Connection& c,
                                               std::span<const detail::PreparedLevel1* const> batch,
                                               std::int64_t now) const;
  // Chunk row ids: `n` consecutive ones reserved for a content prepared before its transaction
  // (0 for none). Every chunk written by this store takes reserved ids, so the ids a prepared batch
  // built its full-text segment with are still free when it is written.
  std::int64_t reserve_chunk_ids(std::size_t n) const;
  // Moves reservations above the largest chunk id in the writer's transaction `c` (rows another
  // process wrote).
  std::expected<void, StoreError> note_chunk_ids(Connection& c) const;
  std::expected<void, StoreError> run_read(detail::ReaderStep step, bool mapped) const;
  // read() and read_mapped(): `op` on a reader of the plain or the mapped pool.
  template <typename Op>
  auto read_on(bool mapped, Op&& op) const -> std::invoke_result_t<Op&, Connection&>;
  std::expected<void, StoreError> run_maintain(detail::ConnectionStep step) const;
  void run_with_bits(detail::BitsStep step) const;
  void reach(TestPoint point) const;
  // After a write that added full-text segments: the merging thread looks for a level due.
  void wake_text_merges() const;

  std::unique_ptr<State> state_;
};

// ---- templates -------------------------------------------------------------------------------

template <typename Op>
auto SqliteStore::write(Op&& op) const -> std::invoke_result_t<Op&, Connection&> {
  using Result = std::invoke_result_t<Op&, Connection&>;
  std::optional<Result> result;
  auto body = [&](Connection& c) -> std::expected<void, StoreError> {
    result.emplace(op(c));
    if (!result->has_value()) return std::unexpected(result->error());
    return {};
  };
  if (auto done = run_write(detail::ConnectionStep(body)); !done)
    return Result(std::unexpect, std::move(done.error()));
  return std::move(*result);
}

template <typename Op>
auto SqliteStore::read_on(bool mapped, Op&& op) const -> std::invoke_result_t<Op&, Connection&> {
  using Result = std::invoke_result_t<Op&, Connection&>;
  std::optional<Result> result;
  auto body = [&](Connection& c) { result.emplace(op(c)); };
  if (auto done = run_read(detail::ReaderStep(body), mapped); !done)
    return Result(std::unexpect, std::move(done.error()));
  return std::move(*result);
}

template <typename Op>
auto SqliteStore::read(Op&& op) const -> std::invoke_result_t<Op&, Connection&> {
  return read_on(false, op);
}

template <typename Op>
auto SqliteStore::read_mapped(Op&& op) const -> std::invoke_result_t<Op&, Connection&> {
  return read_on(true, op);
}

template <typename Op>
auto SqliteStore::maintain(Op&& op) const -> std::invoke_result_t<Op&, Connection&> {
  using Result = std::invoke_result_t<Op&, Connection&>;
  std::optional<Result> result;
  auto body = [&](Connection& c) -> std::expected<void, StoreError> {
    result.emplace(op(c));
    return {};
  };
  if (auto done = run_maintain(detail::ConnectionStep(body)); !done) {
    return Result(std::unexpect, std::move(done.error()));
  }
  return std::move(*result);
}

template <typename Op>
auto SqliteStore::with_bit_indexes(Op&& op) const -> std::invoke_result_t<Op&, BitIndexMap&> {
  using Result = std::invoke_result_t<Op&, BitIndexMap&>;
  if constexpr (std::is_void_v<Result>) {
    auto body = [&](BitIndexMap& m) { op(m); };
    run_with_bits(detail::BitsStep(body));
  } else {
    std::optional<Result> result;
    auto body = [&](BitIndexMap& m) { result.emplace(op(m)); };
    run_with_bits(detail::BitsStep(body));
    return std::move(*result);
  }
}

static_assert(ItemStore<SqliteStore> && SourceStore<SqliteStore> && PendingStore<SqliteStore> &&
              MetaStore<SqliteStore> && ChunkStore<SqliteStore> && VectorStore<SqliteStore> &&
              TagStore<SqliteStore> && QueueStore<SqliteStore>);

}  // namespace tavo_core::store::sqlite
