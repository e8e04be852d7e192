/*
 * Builds a full-text segment for a batch of rows away from the store, then puts such ready-made
 * segments into chunk_fts as plain rows. Building first tries the direct segment writer and
 * otherwise lets FTS5 index the batch in a private in-memory table, from which the segment's
 * pages, terms, row sizes and totals are copied out. Insertion moves each segment to a free id,
 * lists it on level 0, adds its counts to the table's totals and writes the structure record after
 * the rows it refers to. It opens no transaction and stops at the first error, so the caller needs
 * one open to roll back a half-made insertion.
 */
#include "store/sqlite/fts_prebuilt.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "tavo_core/store/sqlite/connection.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite::detail {
namespace {

constexpr std::int64_t kAveragesRowid = 1;

// chunk_fts's definition (the migrations'), under the builder's name. Its pending terms are never
// flushed before the commit, so one build makes one segment.
constexpr std::string_view kBuilderTable =
    "CREATE VIRTUAL TABLE prebuilt USING fts5("
    "text, content='', contentless_delete=1, tokenize='unicode61 remove_diacritics 2');"
    "INSERT INTO prebuilt(prebuilt, rank) VALUES ('hashsize', 1073741824);"
    "INSERT INTO prebuilt(prebuilt, rank) VALUES ('automerge', 0);";

// Copies the bytes, because a column's blob is valid only until its statement steps again.
std::string bytes_of(std::span<const std::uint8_t> blob) {
  return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
}
Blob blob_of(const std::string& bytes) {
  return Blob{std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
}

// The rows of the averages record: the number of rows, then the tokens of the one column.
std::expected<std::pair<std::int64_t, std::int64_t>, StoreError> read_averages(Connection& c,
                                                                               std::string_view table) {
  auto st =
      TAVO_TRY(c.prepare(fmt::format("SELECT block FROM {}_data WHERE id = {}", table, kAveragesRowid)));
  // A table without the record counts as zero rows and zero tokens.
  if (!TAVO_TRY(st.step())) return std::pair<std::int64_t, std::int64_t>{0, 0};
  const auto values = TAVO_TRY(decode_varints(st.blob(0)));
  return std::pair<std::int64_t, std::int64_t>{values.size() > 0 ? static_cast<std::int64_t>(values[0]) : 0,
                                               values.size() > 1 ? static_cast<std::int64_t>(values[1]) : 0};
}

// A thread's builder: a private in-memory connection with the replaying tokenizer (fts_tokens.hpp)
// and the table.
class Builder {
 public:
  // The steps run in this order, so the table is created only once the tokenizer is registered. If
  // one fails, conn_ stays empty and each later build on this thread returns nullopt.
  Builder() {
    auto opened =
        Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!opened || !register_token_replay(opened->handle()) || !opened->exec(kBuilderTable)) return;
    conn_.emplace(std::move(*opened));
  }

  std::optional<PrebuiltFts> build(std::span<const PrebuiltRow> rows) {
    if (!conn_ || rows.empty()) return std::nullopt;
    Connection& c = *conn_;
    // The lambda lets a failed step return early while the cleanup after it still runs. An error
    // and an empty result both reach the caller as nullopt.
    auto built = [&]() -> std::expected<std::optional<PrebuiltFts>, StoreError> {
      TAVO_TRY(c.exec("BEGIN"));
      for (const PrebuiltRow& row : rows) {
        // Declared outside the if so that it is still alive during the insert, and gone before the
        // next row.
        std::optional<ReplayTokens> replay;
        if (row.tokens != nullptr) replay.emplace(row.text, *row.tokens);
        TAVO_TRY(c.execute("INSERT INTO prebuilt(rowid, text) VALUES (?1, ?2)", row.id, row.text));
      }
      TAVO_TRY(c.exec("COMMIT"));
      // Read after the commit, since it is the commit that flushes the pending terms into a
      // segment.
      const FtsStructure s = TAVO_TRY(read_fts_structure(c, "main.prebuilt"));
      std::optional<FtsSegment> only;
      for (const FtsLevel& l : s.levels) {
        for (const FtsSegment& seg : l.segments) {
          // A second segment means the batch was flushed more than once; PrebuiltFts holds only
          // one, so the build is given up.
          if (only) return std::optional<PrebuiltFts>{};
          only = seg;
        }
      }
      if (!only || only->tombstone_pages != 0) return std::optional<PrebuiltFts>{};
      PrebuiltFts out;
      out.segment = *only;
      {
        // The segment id sits above bit 37, so segment 1 owns ids from 137438953472 up to but not
        // including 274877906944. The averages (id 1) and the structure record (id 10) fall below
        // that range.
        auto st = TAVO_TRY(c.cached_bound("SELECT id, block FROM prebuilt_data WHERE id >= ?1 AND id < ?2",
                                          only->id << kFtsSegidShift, (only->id + 1) << kFtsSegidShift));
        TAVO_TRY(st.each_row([&](Statement& r) { out.pages.emplace_back(r.int64(0), bytes_of(r.blob(1))); }));
      }
      {
        auto st = TAVO_TRY(c.cached_bound("SELECT term, pgno FROM prebuilt_idx WHERE segid = ?1", only->id));
        TAVO_TRY(st.each_row([&](Statement& r) { out.terms.emplace_back(bytes_of(r.blob(0)), r.int64(1)); }));
      }
      {
        auto st = TAVO_TRY(c.cached("SELECT id, sz FROM prebuilt_docsize ORDER BY id"));
        TAVO_TRY(st.each_row([&](Statement& r) { out.sizes.emplace_back(r.int64(0), bytes_of(r.blob(1))); }));
      }
      std::tie(out.rows, out.tokens) = TAVO_TRY(read_averages(c, "main.prebuilt"));
      if (out.rows != static_cast<std::int64_t>(rows.size()) || out.sizes.size() != rows.size()) {
        return std::optional<PrebuiltFts>{};
      }
      return std::optional<PrebuiltFts>{std::move(out)};
    }();
    // A failed step can leave the transaction open; it has to end before the table is emptied.
    c.rollback_if_open();
    // Emptied for the next build; a builder that cannot be emptied builds no more.
    if (!c.exec("INSERT INTO prebuilt(prebuilt) VALUES ('delete-all')")) conn_.reset();
    if (!built) return std::nullopt;
    return std::move(*built);
  }

 private:
  std::optional<Connection> conn_;
};

}  // namespace

std::optional<PrebuiltFts> build_fts_segment_with_fts5(std::span<const PrebuiltRow> rows) {
  // One builder per thread, so its connection, opened without SQLite's mutex, is never shared and
  // the table is set up once.
  thread_local Builder builder;
  return builder.build(rows);
}

std::optional<PrebuiltFts> build_fts_segment(std::span<const PrebuiltRow> rows) {
  if (auto written = write_fts_segment(rows)) return written;
  return build_fts_segment_with_fts5(rows);
}

std::expected<void, StoreError> insert_fts_segments(Connection& w,
                                                    std::span<const PrebuiltFts* const> segments) {
  if (segments.empty()) return {};
  // Flushes rows FTS5 still holds for this transaction, so the record read next already lists
  // their segment.
  TAVO_TRY(reread_fts_structure(w));
  FtsStructure s = TAVO_TRY(read_fts_structure(w, "main.chunk_fts"));
  // Only the second form stores the origins that are assigned below.
  if (!s.second_form) {
    return std::unexpected(StoreError::sqlite(SQLITE_CORRUPT, "chunk_fts 不是无内容可删除表"));
  }
  // The origin FTS5 would give the next flush: one past the largest a segment has.
  std::uint64_t origin = 1;
  for (const FtsLevel& l : s.levels) {
    for (const FtsSegment& seg : l.segments) origin = std::max(origin, seg.origin2 + 1);
  }
  if (s.levels.empty()) s.levels.emplace_back();
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
  for (const PrebuiltFts* p : segments) {
    // Segments placed in earlier passes are already in s, so each pass gets a different id.
    const auto id = free_fts_segid(s);
    if (!id) return std::unexpected(StoreError::sqlite(SQLITE_FULL, "全文索引段编号已用尽"));
    // Moves page ids to the new segment while keeping their low 37 bits. From id 1 to id 5 the
    // shift is 4 * 2^37, so page (1 << 37) + 1 becomes (5 << 37) + 1. The difference is negative
    // when the free id is the lower one.
    const std::int64_t shift = (*id - p->segment.id) * (std::int64_t{1} << kFtsSegidShift);
    for (const auto& [rowid, block] : p->pages) {
      TAVO_TRY(w.execute("INSERT INTO main.chunk_fts_data(id, block) VALUES (?1, ?2)", rowid + shift,
                         blob_of(block)));
    }
    for (const auto& [term, page] : p->terms) {
      TAVO_TRY(w.execute("INSERT INTO main.chunk_fts_idx(segid, term, pgno) VALUES (?1, ?2, ?3)", *id,
                         blob_of(term), page));
    }
    // The origin stored with a row must equal that of its segment, as FTS5 uses it to find the
    // segment that gets the tombstone when the row is deleted.
    for (const auto& [rowid, sizes] : p->sizes) {
      TAVO_TRY(w.execute("INSERT INTO main.chunk_fts_docsize(id, sz, origin) VALUES (?1, ?2, ?3)", rowid,
                         blob_of(sizes), static_cast<std::int64_t>(origin)));
    }
    FtsSegment placed = p->segment;
    placed.id = *id;
    // Each segment takes the next origin: if the largest in the table was 7, the first gets 8 and
    // the second 9.
    placed.origin1 = placed.origin2 = origin++;
    placed.tombstone_pages = placed.tombstone_entries = 0;
    s.levels.front().segments.push_back(placed);
    rows += p->rows;
    tokens += p->tokens;
  }
  // Totals of 100 rows and 5000 tokens plus a segment of 10 rows and 300 tokens are stored as 110
  // and 5300. Ranking takes the average row length from these.
  auto [total_rows, total_tokens] = TAVO_TRY(read_averages(w, "main.chunk_fts"));
  std::vector<std::uint8_t> averages;
  append_varint(averages, static_cast<std::uint64_t>(total_rows + rows));
  append_varint(averages, static_cast<std::uint64_t>(total_tokens + tokens));
  TAVO_TRY(w.execute("INSERT OR REPLACE INTO main.chunk_fts_data(id, block) VALUES (?1, ?2)", kAveragesRowid,
                     Blob{averages}));
  TAVO_TRY(write_fts_structure(w, "main.chunk_fts", s));
  // Without this, FTS5 on this connection would go on using the record it read before and could
  // write it back without the new segments.
  return reread_fts_structure(w);
}

}  // namespace tavo_core::store::sqlite::detail
