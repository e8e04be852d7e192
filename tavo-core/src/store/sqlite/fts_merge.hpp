// Merges of chunk_fts's segments, off the writer.
//
// FTS5 keeps a table's index as segments on levels: every commit that wrote rows flushes them
// into a new segment on level 0, and once a level holds enough segments they are merged into one
// on the next level. FTS5 does that merge inside a later write, on the writer, and while indexing
// that merge was about a third of the writer's time, which every worker waits for.
//
// chunk_fts therefore has FTS5's own incremental merging turned off (automerge 0), and a thread of
// the store merges instead. When a level holds kMergeAt segments, the thread copies them, as they
// stand in one snapshot, into a scratch database next to the store, lets FTS5 merge them there
// into one segment, and then, in a short transaction on the writer, puts that segment in their
// place: the old segments' rows go, the new one's rows come in under a segment id free in the
// store, and the structure record lists it on the next level, as FTS5's own merge would. Nothing
// else changes: rows, their sizes and totals, and so every search and its ranking, stay as they
// were.
//
// The swap checks first that each merged segment is still on its level exactly as copied. A
// deletion meanwhile adds tombstones to a segment, and a merge of FTS5's own (the crisis merge it
// still makes on a level that reaches 32 segments) removes segments; in either case the merge is
// dropped and made again from a new snapshot. The swap is made on the writer, whose page cache a
// commit of another connection would empty; FTS5 on the writer is then made to read the structure
// record again (it keeps the one it read last until a rollback or another connection's commit),
// and the readers see the swap as another connection's commit.
//
// The scratch file is created owner-only (it holds terms of the indexed text) and removed after
// each merge; one left by a crash is replaced by the next merge.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavo_core/store/error.hpp"

namespace tavo_core::store::sqlite {
class Connection;
}

namespace tavo_core::store::sqlite::detail {

// A level of chunk_fts is merged once it holds this many segments (FTS5's automerge setting that
// the writer used before).
inline constexpr std::size_t kMergeAt = 8;

// FTS5's structure record (the %_data row with id 10), as far as a merge needs it.
struct FtsSegment {
  std::int64_t id = 0;
  std::int64_t first_page = 0;
  std::int64_t last_page = 0;
  // Only in the second form of the record (tables with contentless_delete):
  std::uint64_t origin1 = 0;
  std::uint64_t origin2 = 0;
  std::uint64_t tombstone_pages = 0;
  std::uint64_t tombstone_entries = 0;
  std::uint64_t entries = 0;
  bool operator==(const FtsSegment&) const = default;
};
struct FtsLevel {
  std::uint64_t merging = 0;  // segments at the front that an incremental merge is working on
  std::vector<FtsSegment> segments;
};
struct FtsStructure {
  std::uint32_t cookie = 0;
  bool second_form = false;
  std::uint64_t write_counter = 0;
  std::vector<FtsLevel> levels;
};

std::expected<FtsStructure, StoreError> decode_fts_structure(std::span<const std::uint8_t> record);
std::vector<std::uint8_t> encode_fts_structure(const FtsStructure& s);

// SQLite's varints, as FTS5's records hold them.
std::expected<std::vector<std::uint64_t>, StoreError> decode_varints(std::span<const std::uint8_t> bytes);
// Appends SQLite's variable-length form of `v` (as FTS5 writes it) to `out`, a byte or char vector
// or a string.
template <typename Bytes>
void append_varint(Bytes& out, std::uint64_t v) {
  using Byte = typename Bytes::value_type;
  Byte b[9];
  if (v >> 56 != 0) {
    b[8] = static_cast<Byte>(v & 0xff);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      b[i] = static_cast<Byte>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out.insert(out.end(), b, b + 9);
    return;
  }
  int n = 0;
  for (std::uint64_t rest = v; rest != 0 || n == 0; rest >>= 7) ++n;
  for (int i = n - 1; i >= 0; --i) {
    b[i] = static_cast<Byte>((v & 0x7f) | (i == n - 1 ? 0 : 0x80));
    v >>= 7;
  }
  out.insert(out.end(), b, b + n);
}

// The record of `table` ("main.chunk_fts", "scratch.merging"), read and written as plain rows.
std::expected<FtsStructure, StoreError> read_fts_structure(Connection& c, std::string_view table);
std::expected<void, StoreError> write_fts_structure(Connection& c, std::string_view table,
                                                    const FtsStructure& s);
// The lowest segment id that no segment of `s` uses.
std::optional<std::int64_t> free_fts_segid(const FtsStructure& s);
// Row ids in a %_data table: the segment id above this bit.
inline constexpr int kFtsSegidShift = 37;

// FTS5 on a connection keeps the structure record it read last until a rollback or a commit of
// another connection. After the record is changed as plain rows on that same connection, this
// makes it read the record again: a rollback to a savepoint that chunk_fts has joined. Joining
// flushes the rows FTS5 holds for the transaction, so the rollback drops nothing of theirs.
std::expected<void, StoreError> reread_fts_structure(Connection& w);

// The first level, from the bottom, that is due for a merge: kMergeAt segments or more and no
// incremental merge of FTS5's own under way.
std::optional<std::size_t> level_due(const FtsStructure& s);

// Runs its argument in a write transaction on the store's writer connection.
using WriterStep = std::function<std::expected<void, StoreError>(Connection&)>;
using WithWriter = std::function<std::expected<void, StoreError>(const WriterStep&)>;

// One merge of the lowest level that is due, through `conn` (a read-write connection to the
// store of its own; the scratch database is attached to it for the merge) and, for the swap, the
// writer. `before_swap` runs after the merged segment is built, before the writer is taken
// (tests). Returns false when no level was due or the merge was dropped because its segments
// changed meanwhile.
std::expected<bool, StoreError> merge_one_level(Connection& conn, const std::filesystem::path& scratch,
                                                const WithWriter& with_writer,
                                                const std::function<void()>& before_swap,
                                                std::stop_token stop = {});

// The thread. It starts at the first wake and merges while levels are due; a failed merge is
// logged and tried again at a later wake.
class FtsMerger {
 public:
  FtsMerger(std::filesystem::path store, WithWriter with_writer);
  // Stops the thread: a merge under way is given up before its swap, or finishes its swap.
  ~FtsMerger();
  FtsMerger(const FtsMerger&) = delete;
  FtsMerger& operator=(const FtsMerger&) = delete;

  // After a commit that may have added segments.
  void wake();
  // Merges on the calling thread until no level is due; returns how many merges were made.
  // Waits for the thread's merge under way first.
  std::expected<std::uint64_t, StoreError> merge_now();
  // Runs on the merging thread after a merge is built and before its swap (tests).
  void set_before_swap(std::function<void()> hook);

 private:
  void run(std::stop_token stop);
  std::expected<std::uint64_t, StoreError> merge_all(std::stop_token stop);

  const std::filesystem::path store_;
  const std::filesystem::path scratch_;
  const WithWriter with_writer_;
  std::function<void()> before_swap_;

  std::mutex merging_;                // held for each merge, by the thread or merge_now
  std::unique_ptr<Connection> conn_;  // under merging_; opened at the first merge

  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool due_ = false;     // under mutex_
  std::jthread thread_;  // last member, so it stops first
};

}  // namespace tavo_core::store::sqlite::detail
