// Full-text segments built before the writer is taken, and their insertion on the writer.
//
// A level-1 batch's full-text rows cost the writer most of its time per job even with their tokens
// made beforehand: FTS5 collects the terms of the transaction, sorts them and writes them as a new
// segment. The thread that prepares a batch therefore builds that segment itself: written directly
// from the rows' recorded tokens (fts_segment.cpp), or, for rows without them, in a private
// in-memory table of chunk_fts's definition. The batch's chunks get their row ids from the store
// before they are written (SqliteStore reserves them), so the segment's rows are the ones the
// writer would have made. In the batch's transaction the writer then only copies the segment's
// pages, terms and row sizes into chunk_fts, lists the segment on level 0 under a free segment id
// and a new origin (as FTS5's own flush does), adds the batch to the totals that rank rows, and has
// FTS5 read the structure again (reread_fts_structure).
//
// A segment is used only when every row in it is written in that transaction under its reserved
// id: a content stored meanwhile by another batch (its rows are not written again), a result
// written on its own after its batch failed, or ids another process took, all send the rows of
// the affected results through FTS5 as before, with their tokens replayed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite/fts_merge.hpp"
#include "store/sqlite/fts_tokens.hpp"
#include "tavo_core/store/error.hpp"

namespace tavo_core::store::sqlite {
class Connection;
}

namespace tavo_core::store::sqlite::detail {

struct PrebuiltFts {
  FtsSegment segment;                                       // as built: its id, pages and number of entries
  std::vector<std::pair<std::int64_t, std::string>> pages;  // %_data rows of the segment
  std::vector<std::pair<std::string, std::int64_t>> terms;  // %_idx rows: term, page
  std::vector<std::pair<std::int64_t, std::string>> sizes;  // %_docsize rows: row id, sizes
  std::int64_t rows = 0;                                    // the averages record's additions
  std::int64_t tokens = 0;
};

// One row to build: its row id, full-text text and, when made, the text's tokens.
struct PrebuiltRow {
  std::int64_t id = 0;
  std::string_view text;
  const FtsTokens* tokens = nullptr;
};

// The rows as one segment of a table of chunk_fts's definition, built on this thread; nullopt when
// it could not be built as one segment (the rows then go through FTS5 on the writer). Written
// directly when every row's tokens were made (write_fts_segment), through FTS5 otherwise
// (build_fts_segment_with_fts5); both give the same segment.
std::optional<PrebuiltFts> build_fts_segment(std::span<const PrebuiltRow> rows);
std::optional<PrebuiltFts> write_fts_segment(std::span<const PrebuiltRow> rows);
std::optional<PrebuiltFts> build_fts_segment_with_fts5(std::span<const PrebuiltRow> rows);

// Inserts the segments into chunk_fts on the writer, in its open transaction, and has FTS5 read the
// structure again. Rows FTS5 holds for the transaction are flushed first.
std::expected<void, StoreError> insert_fts_segments(Connection& w,
                                                    std::span<const PrebuiltFts* const> segments);

}  // namespace tavo_core::store::sqlite::detail
