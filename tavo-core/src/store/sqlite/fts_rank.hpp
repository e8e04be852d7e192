// bm25 ranking of full-text matches in one pass.
//
// FTS5's `ORDER BY rank` scores every match through bm25(), sorts them all, and on its first row
// walks each phrase of the query once more over the whole table for its document frequency.
// rank_matches steps the matches once without a sort: the auxiliary function tavo_rank_inputs
// hands each row's instance counts and token count to C++, scores are computed there with the
// same formula and constants as FTS5's bm25() (so the order and the values are the same), and
// only the best rows are ordered, best first, rows of equal score by row id.
//
// A row's size in tokens, which bm25 needs, is a lookup in the table's %_docsize; matches are
// first scored with a lower bound of it (where their last instance ends), which bounds the score
// from above, and the size is looked up only for rows whose bound could still make the list. Sizes
// looked up are kept on the connection while the database is unchanged.
//
// Words searched in every column under column filters are matched once without the filters and
// their instances split by column. Document frequencies come from the main pass where it already
// holds them (a query of one phrase, or of one such word), otherwise from a count of each phrase,
// which the connection keeps for later searches while the database is unchanged.
//
// Rows are checked with the caller's KeepRow either best first, after scoring, until enough are
// kept, or, when the caller expects many rows to be turned away, while the matches are read: a
// row turned away there is never scored (its size is not looked up) and never taken off the heap.
// When the first checks turn nearly every row away, the caller may narrow the rest down to a
// superset of the rows it can accept (NarrowRows): rows outside it are turned away without a
// check, so a long word's many matches cost a lookup each instead of a read of their rows.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_core/store/error.hpp"

struct sqlite3;

namespace tavo_core::store::sqlite {

class Connection;

// Creates the FTS5 auxiliary function tavo_rank_inputs on `db` unless it is there already; an
// SQLite result code. rank_matches calls it.
int register_rank_inputs(sqlite3* db);

// Reads the sizes of every row of FTS5 table `table` (`columns` columns) in one pass and keeps
// them on the connection for rank_matches, while the database stays as it was. Runs in the
// caller's read transaction; does nothing outside one.
std::expected<void, StoreError> keep_row_sizes(Connection& c, std::string_view table, int columns);

// One phrase of an FTS5 query operand as textnorm writes them: an optional column filter, a
// quoted string, an optional '*'.
struct Phrase {
  std::string text;    // as written in the operand, column filter and star included
  std::string column;  // empty without a column filter
  std::string body;    // the quoted string with its quotes, and the star when there is one
};

// The phrases of `operand` in the order FTS5 numbers them.
std::vector<Phrase> operand_phrases(std::string_view operand);

struct RankedRow {
  std::int64_t id;
  double score;  // bm25 with the sign turned: higher is better
};

// Answers whether a candidate row may be returned.
using KeepRow = std::function<std::expected<bool, StoreError>(std::int64_t id)>;

// When rows are asked about.
enum class CheckRows {
  best_first,     // after scoring, best first, until `limit` are kept
  while_reading,  // as the matches are read, in id order, while most are turned away
};

// Asked once, while rows are checked as they are read, when most of the first ones were turned
// away: `rows_read` matches were read so far, in id order, from id `first_id` to `last_id`. Answers the
// ids, ascending, of a superset of the rows from there on that `keep` can accept (a row outside it
// is turned away unchecked), or nullopt when finding one would cost more than checking the rest
// one by one. Runs inside the main pass, on the same connection.
using NarrowRows = std::function<std::expected<std::optional<std::vector<std::int64_t>>, StoreError>(
    std::int64_t first_id, std::int64_t last_id, std::size_t rows_read)>;

// The best `limit` rows of FTS5 table `table` (columns `columns`, in order) matching `operand`
// that `keep` accepts, best first. nullopt when the operand is not one this function can score
// exactly (the caller then runs FTS5's own ranking). Runs in the caller's transaction; `keep`
// and `narrow` may run statements on the same connection.
std::expected<std::optional<std::vector<RankedRow>>, StoreError> rank_matches(
    Connection& c, std::string_view table, std::span<const std::string_view> columns,
    std::string_view operand, std::size_t limit, const KeepRow& keep, CheckRows check = CheckRows::best_first,
    const NarrowRows* narrow = nullptr);

}  // namespace tavo_core::store::sqlite
