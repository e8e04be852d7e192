#include "store/sqlite/fts_rank.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "store/sqlite/functions.hpp"
#include "store/sqlite/snapshot_cache.hpp"
#include "tavo_core/store/sqlite/connection.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {
namespace {

constexpr const char* kSinkType = "tavo_rank_sink";

// What a row's check while reading said.
enum Verdict : std::uint8_t { kUnchecked, kKept, kTurnedAway };

// Checking rows while the matches are read stops once this many were checked and more than one
// in kKeptShare was kept. Measured on a million titles: a check in id order (about 1 µs) costs a
// little more than the size lookup it saves on a row turned away, a check in score order about a
// quarter more again; once rows are kept that often, the best-first checks after scoring stop
// soon, and looking up every row's size costs less than checking every row.
constexpr std::size_t kChecksBeforeGivingUp = 256;
constexpr std::size_t kKeptShare = 16;

// Sizes of the rows of one full-text table looked up by earlier searches on one connection (or
// read whole by keep_row_sizes), kept while the database stays as it was: by row id, the size plus
// one (0 when not known; sizes past kMaxKeptSize and rows past kMaxKeptRowId are not kept). A word
// typed letter by letter looks up the same rows again and again.
using RowSizeCache = std::vector<std::uint8_t>;
constexpr int kMaxKeptSize = 254;
constexpr std::int64_t kMaxKeptRowId = std::int64_t{1} << 22;  // 4 MB per table at most

RowSizeCache* row_size_cache(sqlite3* db, std::string_view table) {
  return detail::kept_for_snapshot<RowSizeCache>(db, fmt::format("tavo_row_sizes {}", table).c_str());
}

void keep_size(RowSizeCache& cache, std::int64_t id, int size) {
  if (id < 0 || id >= kMaxKeptRowId || size < 0 || size > kMaxKeptSize) return;
  const auto at = static_cast<std::size_t>(id);
  if (at >= cache.size())
    cache.resize(
        std::min(std::max(at + 1, cache.size() + cache.size() / 2), static_cast<std::size_t>(kMaxKeptRowId)));
  cache[at] = static_cast<std::uint8_t>(size + 1);
}

// A match in rank_matches' final pass.
struct Candidate {
  RankedRow row;
  bool kept;  // already checked and kept
};

// The per-match buffers of rank_matches, kept on the connection between searches while they
// hold at most kMaxKeptBytes: a search of many matches would otherwise take fresh memory from the
// kernel, page by page, every time.
struct MatchBuffers {
  std::vector<std::int64_t> ids;
  std::vector<int> size_bounds;
  std::vector<std::uint8_t> exact;
  std::vector<std::uint32_t> counts;
  std::vector<Verdict> verdicts;
  std::vector<Candidate> known;
  std::vector<std::uint32_t> group_of;

  std::size_t bytes() const {
    return ids.capacity() * sizeof(ids[0]) + size_bounds.capacity() * sizeof(size_bounds[0]) +
           exact.capacity() + counts.capacity() * sizeof(counts[0]) + verdicts.capacity() +
           known.capacity() * sizeof(known[0]) + group_of.capacity() * sizeof(group_of[0]);
  }
};
constexpr std::size_t kMaxKeptBytes = std::size_t{4} << 20;
constexpr char kMatchBuffersKey[] = "tavo_rank_buffers";

MatchBuffers* match_buffers(sqlite3* db) {
  auto* kept = static_cast<MatchBuffers*>(sqlite3_get_clientdata(db, kMatchBuffersKey));
  if (kept != nullptr) return kept;
  kept = new (std::nothrow) MatchBuffers;
  if (kept == nullptr) return nullptr;
  // SQLite runs the destructor itself when it cannot store the pointer.
  const auto drop = [](void* p) { delete static_cast<MatchBuffers*>(p); };
  return sqlite3_set_clientdata(db, kMatchBuffersKey, kept, drop) == SQLITE_OK ? kept : nullptr;
}

// What the main pass collects: per row its id, its size in tokens (all columns) when the
// connection knows it already, else a lower bound of it (where its instances end), the number of
// instances of each phrase in each column, and its verdict. Other sizes are looked up later, only
// for the rows that can still make the list.
struct RankSink {
  int phrases = -1;  // set by the first row
  int columns = 0;
  sqlite3_int64 rows_in_table = 0;
  sqlite3_int64 tokens_in_table = 0;
  std::vector<int> phrase_tokens;  // per phrase
  std::vector<int> column_ends;    // the current row's, per column
  std::vector<std::int64_t> ids;
  std::vector<int> size_bounds;     // the size itself when `sizes` knows it
  std::vector<std::uint8_t> exact;  // whether size_bounds holds the size
  std::string_view table;
  std::vector<std::uint8_t>* sizes = nullptr;  // sizes known already (RowSizeCache), set by the first row
  std::vector<std::uint32_t> counts;           // phrases * columns per row
  std::vector<Verdict> verdicts;
  const KeepRow* keep = nullptr;  // set while rows are checked as they are read
  std::size_t checked = 0, kept = 0;
  const NarrowRows* narrow = nullptr;                 // asked once, then cleared
  std::optional<std::vector<std::int64_t>> superset;  // once narrowed: rows outside it are turned away
  std::optional<StoreError> error;                    // a failed check, which ends the pass
};

void rank_inputs(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n,
                 sqlite3_value** args) {
  auto* sink = n == 1 ? static_cast<RankSink*>(sqlite3_value_pointer(args[0], kSinkType)) : nullptr;
  if (sink == nullptr) {
    sqlite3_result_error(ctx, "tavo_rank_inputs: no sink bound", -1);
    return;
  }
  int rc = SQLITE_OK;
  try {
    if (sink->phrases < 0) {
      sink->phrases = api->xPhraseCount(fts);
      sink->columns = api->xColumnCount(fts);
      rc = api->xRowCount(fts, &sink->rows_in_table);
      if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &sink->tokens_in_table);
      for (int p = 0; p < sink->phrases; ++p) sink->phrase_tokens.push_back(api->xPhraseSize(fts, p));
      sink->column_ends.resize(static_cast<std::size_t>(sink->columns));
      // Taken once the statement reads: only then is the transaction's snapshot the one it reads.
      sink->sizes = row_size_cache(sqlite3_context_db_handle(ctx), sink->table);
    }
    int instances = 0;
    if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    const sqlite3_int64 id = api->xRowid(fts);
    const std::size_t width =
        static_cast<std::size_t>(sink->phrases) * static_cast<std::size_t>(sink->columns);
    const std::size_t base = sink->counts.size();
    sink->counts.resize(base + width);
    std::fill(sink->column_ends.begin(), sink->column_ends.end(), 0);
    for (int i = 0; i < instances; ++i) {
      int phrase = 0, column = 0, offset = 0;
      rc = api->xInst(fts, i, &phrase, &column, &offset);
      if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
      ++sink->counts[base + static_cast<std::size_t>(phrase * sink->columns + column)];
      // An instance's tokens are all in its column: the column holds at least up to its last.
      int& end = sink->column_ends[static_cast<std::size_t>(column)];
      end = std::max(end, offset + sink->phrase_tokens[static_cast<std::size_t>(phrase)]);
    }
    const auto fail = [&](StoreError e) {
      sink->error = std::move(e);
      sqlite3_result_error(ctx, "tavo_rank_inputs: row check failed", -1);
    };
    Verdict verdict = kUnchecked;
    if (sink->keep != nullptr && sink->superset &&
        !std::binary_search(sink->superset->begin(), sink->superset->end(), id))
      verdict = kTurnedAway;
    if (sink->keep != nullptr && verdict == kUnchecked) {
      auto keep = (*sink->keep)(id);
      if (!keep) return fail(std::move(keep.error()));
      verdict = *keep ? kKept : kTurnedAway;
      sink->kept += *keep ? 1 : 0;
      if (++sink->checked >= kChecksBeforeGivingUp && !sink->superset) {
        if (sink->kept * kKeptShare > sink->checked) {
          sink->keep = nullptr;
        } else if (sink->narrow != nullptr) {
          auto narrowed =
              (*sink->narrow)(sink->ids.empty() ? id : sink->ids.front(), id, sink->ids.size() + 1);
          sink->narrow = nullptr;
          if (!narrowed) return fail(std::move(narrowed.error()));
          sink->superset = std::move(*narrowed);
        }
      }
    }
    int bound = 0;
    for (const int end : sink->column_ends) bound += end;
    const bool known = sink->sizes != nullptr && id >= 0 &&
                       static_cast<std::uint64_t>(id) < sink->sizes->size() &&
                       (*sink->sizes)[static_cast<std::size_t>(id)] != 0;
    if (known) bound = (*sink->sizes)[static_cast<std::size_t>(id)] - 1;
    sink->ids.push_back(id);
    sink->size_bounds.push_back(bound);
    sink->exact.push_back(known ? 1 : 0);
    sink->verdicts.push_back(verdict);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  sqlite3_result_null(ctx);
}

// The rows holding the query's one phrase in each column, counted by tavo_column_hits.
constexpr const char* kHitsType = "tavo_column_hits";

void column_hits(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n,
                 sqlite3_value** args) {
  auto* rows =
      n == 1 ? static_cast<std::vector<sqlite3_int64>*>(sqlite3_value_pointer(args[0], kHitsType)) : nullptr;
  if (rows == nullptr) {
    sqlite3_result_error(ctx, "tavo_column_hits: no counts bound", -1);
    return;
  }
  Fts5PhraseIter iter;
  int column = -1;
  if (const int rc = api->xPhraseFirstColumn(fts, 0, &iter, &column); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  for (; column >= 0; api->xPhraseNextColumn(fts, &iter, &column))
    if (static_cast<std::size_t>(column) < rows->size()) ++(*rows)[static_cast<std::size_t>(column)];
  sqlite3_result_null(ctx);
}

// FTS5's bm25() constants and its lower bound for the IDF of a phrase found in half the rows or
// more.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

double idf_of(sqlite3_int64 rows, sqlite3_int64 hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

// Document frequencies of phrases counted by earlier searches on one connection, kept while the
// database stays as it was. A query typed word by word counts its first words again and again; a
// count takes a pass over every match of its phrase.
using PhraseCounts = std::map<std::string, sqlite3_int64, std::less<>>;  // table '\0' phrase -> rows
constexpr std::size_t kMaxPhraseCounts = 4096;
constexpr char kPhraseCountsKey[] = "tavo_phrase_counts";

PhraseCounts* phrase_counts(sqlite3* db) {
  PhraseCounts* counts = detail::kept_for_snapshot<PhraseCounts>(db, kPhraseCountsKey);
  if (counts != nullptr && counts->size() >= kMaxPhraseCounts) counts->clear();
  return counts;
}

// A row's size in tokens, all columns added, from its %_docsize record: a varint per column
// (SQLite's: big-endian groups of seven bits while the high bit is set, a ninth byte whole).
// nullopt when the record does not hold exactly that.
std::optional<int> decode_size(std::span<const std::uint8_t> record, int columns) {
  std::size_t at = 0;
  int total = 0;
  for (int col = 0; col < columns; ++col) {
    std::uint64_t v = 0;
    for (int i = 0;; ++i) {
      if (at >= record.size()) return std::nullopt;
      const std::uint8_t b = record[at++];
      if (i == 8) {
        v = (v << 8) | b;
        break;
      }
      v = (v << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    total += static_cast<int>(static_cast<std::uint32_t>(v));
  }
  if (at != record.size()) return std::nullopt;
  return total;
}

// The sizes in tokens of rows (all columns), as FTS5's xColumnSize(-1) gives them: the row's
// record in the table's %_docsize holds a varint per column. Read through one blob handle moved
// from row to row, which costs a seek each, where a statement would also be run and reset.
class RowSizes {
 public:
  RowSizes(sqlite3* db, std::string_view table, int columns)
      : db_(db), table_(fmt::format("{}_docsize", table)), columns_(columns) {}
  RowSizes(const RowSizes&) = delete;
  RowSizes& operator=(const RowSizes&) = delete;
  ~RowSizes() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
  }

  std::expected<int, StoreError> operator()(std::int64_t id) {
    const int rc = blob_ == nullptr ? sqlite3_blob_open(db_, "main", table_.c_str(), "sz", id, 0, &blob_)
                                    : sqlite3_blob_reopen(blob_, id);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    const int bytes = sqlite3_blob_bytes(blob_);
    record_.resize(static_cast<std::size_t>(bytes));
    if (const int read = sqlite3_blob_read(blob_, record_.data(), bytes, 0); read != SQLITE_OK)
      return std::unexpected(sqlite_error(db_, read));
    const std::optional<int> size = decode_size(record_, columns_);
    if (!size) return corrupt(id);
    return *size;
  }

 private:
  static std::unexpected<StoreError> corrupt(std::int64_t id) {
    return std::unexpected(sqlite_error(SQLITE_CORRUPT_VTAB, fmt::format("no size of full-text row {}", id)));
  }

  sqlite3* db_;
  std::string table_;
  int columns_;
  sqlite3_blob* blob_ = nullptr;
  std::vector<std::uint8_t> record_;
};

// The distinct scores among many, most of them repeated: each added score's group, and the groups
// ranked best first.
class ScoreGroups {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t add(double score) {
    if (score == 0.0) score = 0.0;  // one group for both zeros
    const auto key = std::bit_cast<std::uint64_t>(score);
    if ((scores_.size() + 1) * 2 > slots_.size()) grow();
    for (std::size_t at = slot_of(key);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == kNone) {
        slots_[at] = static_cast<std::uint32_t>(scores_.size());
        scores_.push_back(score);
        return slots_[at];
      }
      if (std::bit_cast<std::uint64_t>(scores_[slots_[at]]) == key) return slots_[at];
    }
  }

  double score(std::uint32_t group) const { return scores_[group]; }

  // Each group's rank, 0 for the best score.
  std::vector<std::uint32_t> ranks() const {
    std::vector<std::uint32_t> order(scores_.size());
    for (std::uint32_t g = 0; g < order.size(); ++g) order[g] = g;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return scores_[a] > scores_[b]; });
    std::vector<std::uint32_t> rank(order.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
    return rank;
  }

 private:
  std::size_t slot_of(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  void grow() {
    slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), kNone);
    for (std::uint32_t g = 0; g < scores_.size(); ++g) {
      std::size_t at = slot_of(std::bit_cast<std::uint64_t>(scores_[g]));
      while (slots_[at] != kNone) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = g;
    }
  }

  std::vector<double> scores_;
  std::vector<std::uint32_t> slots_;  // open addressing: a group, or kNone
};

// How many rows of `table` hold `phrase` (unfiltered) in each of its `columns` columns, in one pass.
std::expected<std::vector<sqlite3_int64>, StoreError> count_columns(Connection& c, std::string_view table,
                                                                    std::string_view phrase,
                                                                    std::size_t columns) {
  std::vector<sqlite3_int64> rows(columns);
  auto st =
      TAVO_TRY(c.cached(fmt::format("SELECT tavo_column_hits({0}, ?2) FROM {0} WHERE {0} MATCH ?1", table)));
  TAVO_TRY(st.bind(1, phrase));
  if (const int rc = sqlite3_bind_pointer(st.handle(), 2, &rows, kHitsType, nullptr); rc != SQLITE_OK)
    return std::unexpected(sqlite_error(c.handle(), rc));
  auto ran = st.each_row([](const Statement&) {});
  sqlite3_bind_null(st.handle(), 2);
  TAVO_TRY(std::move(ran));
  return rows;
}

std::size_t column_index(std::span<const std::string_view> columns, std::string_view name) {
  return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), name) - columns.begin());
}

}  // namespace

int register_rank_inputs(sqlite3* db) {
  // Registered on a connection's first ranked search rather than when it opens: finding the FTS5
  // module takes a statement, which reads the schema, and opening must not wait on a writer's
  // lock for that.
  static constexpr char kRegistered[] = "tavo_rank_inputs";
  static char marker = 0;
  if (sqlite3_get_clientdata(db, kRegistered) != nullptr) return SQLITE_OK;
  fts5_api* api = nullptr;
  int rc = fts5_api_of(db, &api);
  if (rc != SQLITE_OK) return rc;
  if (api == nullptr || api->iVersion < 2) return SQLITE_ERROR;
  rc = api->xCreateFunction(api, "tavo_rank_inputs", nullptr, &rank_inputs, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, "tavo_column_hits", nullptr, &column_hits, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_set_clientdata(db, kRegistered, &marker, nullptr);
  return rc;
}

std::expected<void, StoreError> keep_row_sizes(Connection& c, std::string_view table, int columns) {
  auto st = TAVO_TRY(c.cached(fmt::format("SELECT id, sz FROM \"{}_docsize\"", table)));
  RowSizeCache* cache = nullptr;
  while (TAVO_TRY(st.step())) {
    // Taken once the statement reads: only then is the transaction's snapshot the one it reads.
    if (cache == nullptr && (cache = row_size_cache(c.handle(), table)) == nullptr) return {};
    if (const auto size = decode_size(st.blob(1), columns)) keep_size(*cache, st.int64(0), *size);
  }
  return {};
}

std::vector<Phrase> operand_phrases(std::string_view operand) {
  std::vector<Phrase> out;
  std::size_t i = 0;
  while (i < operand.size()) {
    if (operand[i] != '"') {
      ++i;
      continue;
    }
    std::size_t start = i;
    std::string column;
    if (i > 0 && operand[i - 1] == ':') {
      std::size_t b = i - 1;
      while (b > 0 && (std::isalnum(static_cast<unsigned char>(operand[b - 1])) || operand[b - 1] == '_'))
        --b;
      column = std::string(operand.substr(b, i - 1 - b));
      start = b;
    }
    const std::size_t open = i++;
    while (i < operand.size()) {
      if (operand[i] == '"') {
        if (i + 1 < operand.size() && operand[i + 1] == '"') {
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    if (i >= operand.size()) return {};  // an unclosed quote: not an operand of ours
    ++i;                                 // past the closing quote
    if (i < operand.size() && operand[i] == '*') ++i;
    out.push_back({std::string(operand.substr(start, i - start)), std::move(column),
                   std::string(operand.substr(open, i - open))});
  }
  return out;
}

std::expected<std::optional<std::vector<RankedRow>>, StoreError> rank_matches(
    Connection& c, std::string_view table, std::span<const std::string_view> columns,
    std::string_view operand, std::size_t limit, const KeepRow& keep, CheckRows check,
    const NarrowRows* narrow) {
  const std::vector<Phrase> phrases = operand_phrases(operand);
  if (phrases.empty()) return std::nullopt;
  for (const auto& p : phrases)
    if (!p.column.empty() && column_index(columns, p.column) == columns.size()) return std::nullopt;

  // Words each searched in every column under column filters, "(a:"w" OR b:"w") AND (a:"v" OR
  // b:"v")": matched once without the filters, "w" AND "v", which finds the same rows with half the
  // phrases, and their instances told apart by column. Phrase k of the operand is then word
  // k / columns in column k % columns.
  const std::size_t width_wanted = columns.size();
  bool split = width_wanted > 1 && phrases.size() % width_wanted == 0;
  std::string unfiltered;
  if (split) {
    std::string joined;
    for (std::size_t w = 0; w * width_wanted < phrases.size(); ++w) {
      const std::string& body = phrases[w * width_wanted].body;
      joined += w ? " AND (" : "(";
      unfiltered += w ? " AND " : "";
      unfiltered += body;
      for (std::size_t k = 0; k < width_wanted; ++k) {
        const Phrase& p = phrases[w * width_wanted + k];
        if (p.column != columns[k] || p.body != body) split = false;
        if (k) joined += " OR ";
        joined += p.text;
      }
      joined += ")";
    }
    split = split && joined == operand;
  }
  const std::size_t words = split ? phrases.size() / width_wanted : phrases.size();

  if (const int rc = register_rank_inputs(c.handle()); rc != SQLITE_OK)
    return std::unexpected(sqlite_error(c.handle(), rc));
  RankSink sink;
  sink.table = table;
  // The buffers kept on the connection are lent to this search, emptied, and taken back after it.
  MatchBuffers own;
  MatchBuffers* kept = match_buffers(c.handle());
  MatchBuffers& buffers = kept != nullptr ? *kept : own;
  const auto swap_buffers = [&] {
    std::swap(sink.ids, buffers.ids);
    std::swap(sink.size_bounds, buffers.size_bounds);
    std::swap(sink.exact, buffers.exact);
    std::swap(sink.counts, buffers.counts);
    std::swap(sink.verdicts, buffers.verdicts);
  };
  swap_buffers();
  sink.ids.clear();
  sink.size_bounds.clear();
  sink.exact.clear();
  sink.counts.clear();
  sink.verdicts.clear();
  buffers.known.clear();
  struct GiveBack {
    const std::function<void()> give;
    ~GiveBack() { give(); }
  } give_back{[&] {
    swap_buffers();
    if (buffers.bytes() > kMaxKeptBytes) buffers = MatchBuffers{};
  }};
  if (check == CheckRows::while_reading) {
    sink.keep = &keep;
    sink.narrow = narrow;
  }
  {
    auto st = TAVO_TRY(
        c.cached(fmt::format("SELECT tavo_rank_inputs({0}, ?2) FROM {0} WHERE {0} MATCH ?1", table)));
    TAVO_TRY(st.bind(1, split ? std::string_view(unfiltered) : operand));
    const int rc = sqlite3_bind_pointer(st.handle(), 2, &sink, kSinkType, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(c.handle(), rc));
    auto ran = st.each_row([](const Statement&) {});
    sqlite3_bind_null(st.handle(), 2);
    if (sink.error) return std::unexpected(std::move(*sink.error));
    TAVO_TRY(std::move(ran));
  }
  const std::size_t n = sink.ids.size();
  if (n == 0 || limit == 0) return std::vector<RankedRow>{};
  const std::size_t width = static_cast<std::size_t>(sink.columns);
  const std::size_t stride = static_cast<std::size_t>(sink.phrases) * width;
  if (sink.columns != static_cast<int>(columns.size())) return std::nullopt;
  if (sink.phrases != static_cast<int>(words)) return std::nullopt;

  // freq(row, phrase) as bm25() sees it: the phrase's instances in the columns it may match.
  auto freq = [&](std::size_t row, std::size_t phrase) -> double {
    const std::uint32_t* cnt = &sink.counts[row * stride];
    if (split) return cnt[phrase];  // word phrase / width's instances in column phrase % width
    double f = 0;
    for (std::size_t col = 0; col < width; ++col) f += cnt[phrase * width + col];
    return f;
  };

  // Called after the main pass, so the transaction's snapshot is the one it read.
  PhraseCounts* cached = phrase_counts(c.handle());
  PhraseCounts local;
  auto& counted_rows = cached != nullptr ? *cached : local;
  const auto key = [&](std::size_t k) { return fmt::format("{}{}{}", table, '\0', phrases[k].text); };
  std::vector<double> idf(phrases.size());
  if ((split && words == 1) || phrases.size() == 1) {
    // One word split by column, or one phrase: the main pass saw every row that holds it, and
    // its counts are kept for the queries that add words to it.
    for (std::size_t k = 0; k < phrases.size(); ++k) {
      sqlite3_int64 hits = static_cast<sqlite3_int64>(n);
      if (split) {
        hits = 0;
        for (std::size_t r = 0; r < n; ++r) hits += sink.counts[r * stride + k] > 0;
      }
      counted_rows.insert_or_assign(key(k), hits);
      idf[k] = idf_of(sink.rows_in_table, hits);
    }
  } else {
    const std::string count_sql = fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1", table);
    for (std::size_t k = 0; k < phrases.size(); ++k) {
      auto [it, fresh] = counted_rows.try_emplace(key(k), 0);
      if (fresh && split) {
        // A word split by column: one pass over the rows holding it counts it in every column.
        const std::size_t first = k - k % width_wanted;
        auto counted = count_columns(c, table, phrases[first].body, width_wanted);
        if (!counted) {
          counted_rows.erase(it);
          return std::unexpected(std::move(counted.error()));
        }
        for (std::size_t col = 0; col < width_wanted; ++col)
          counted_rows.insert_or_assign(key(first + col), (*counted)[col]);
      } else if (fresh) {
        auto counted = c.query_value<std::int64_t>(count_sql, phrases[k].text);
        if (!counted) {
          counted_rows.erase(it);
          return std::unexpected(std::move(counted.error()));
        }
        it->second = *counted;
      }
      idf[k] = idf_of(sink.rows_in_table, it->second);
    }
  }

  // Rows turned away while reading count for the document frequencies above, but are not scored.
  // The others are scored first with the lower bound of their size, which bounds their score from
  // above (bm25 falls as the size grows, and so does each rounded step of the formula). A row's
  // size is looked up, and its exact score known, only while its bound could still beat the rows
  // known exactly: a row known exactly is next in the list once it beats every bound left (rows of
  // equal score by row id), so the rows come out in the order of their exact scores, as if all had
  // been scored.
  //
  // Bounds take few values (instance counts and where the last instance ends), so rows are grouped
  // by bound and looked up a group at a time, in id order: neighbouring rows share the pages of the
  // size table. Once `limit` rows are known, every group whose bound beats the limit-th of them is
  // likely needed too, and those groups are looked up together in one pass.
  const double avgdl = (double)sink.tokens_in_table / (double)sink.rows_in_table;
  const auto score_of = [&](std::size_t r, double d) {
    double score = 0.0;
    for (std::size_t k = 0; k < phrases.size(); ++k) {
      const double f = freq(r, k);
      score += idf[k] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * d / avgdl)));
    }
    return score;
  };
  const auto worse = [](const Candidate& a, const Candidate& b) {
    return a.row.score != b.row.score ? a.row.score < b.row.score : a.row.id > b.row.id;
  };
  std::vector<Candidate>& known = buffers.known;  // rows of known size; a heap, best on top
  known.reserve(n);
  ScoreGroups groups;
  std::vector<std::uint32_t>& group_of = buffers.group_of;  // by rank, best bound first
  group_of.assign(n, ScoreGroups::kNone);
  for (std::size_t r = 0; r < n; ++r) {
    if (sink.verdicts[r] == kTurnedAway) continue;
    const double score = score_of(r, (double)sink.size_bounds[r]);
    if (sink.exact[r])
      known.push_back({{sink.ids[r], score}, sink.verdicts[r] == kKept});
    else
      group_of[r] = groups.add(score);
  }
  std::make_heap(known.begin(), known.end(), worse);
  const std::vector<std::uint32_t> rank = groups.ranks();
  std::vector<double> group_bound(rank.size());
  std::vector<std::int64_t> group_id(rank.size(), std::numeric_limits<std::int64_t>::max());  // least
  for (std::size_t r = 0; r < n; ++r) {
    if (group_of[r] == ScoreGroups::kNone) continue;
    const std::uint32_t g = group_of[r] = rank[group_of[r]];
    group_id[g] = std::min(group_id[g], sink.ids[r]);
  }
  for (std::size_t g = 0; g < rank.size(); ++g) group_bound[rank[g]] = groups.score(g);

  RowSizes size_of(c.handle(), table, sink.columns);
  std::vector<double> scratch;
  std::vector<RankedRow> out;
  std::uint32_t next = 0;  // the best group not looked up yet
  const auto count = static_cast<std::uint32_t>(rank.size());
  while (out.size() < limit) {
    if (!known.empty() &&
        (next == count || known.front().row.score > group_bound[next] ||
         (known.front().row.score == group_bound[next] && known.front().row.id < group_id[next]))) {
      std::pop_heap(known.begin(), known.end(), worse);
      const Candidate best = known.back();
      known.pop_back();
      if (best.kept || TAVO_TRY(keep(best.row.id))) out.push_back(best.row);
      continue;
    }
    if (next == count) break;
    std::uint32_t last = next + 1;
    if (const std::size_t wanted = limit - out.size(); known.size() >= wanted) {
      scratch.clear();
      for (const Candidate& k : known) scratch.push_back(k.row.score);
      const auto nth = scratch.begin() + static_cast<std::ptrdiff_t>(wanted - 1);
      std::nth_element(scratch.begin(), nth, scratch.end(), std::greater<>());
      while (last < count && group_bound[last] > *nth) ++last;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (group_of[r] < next || group_of[r] >= last) continue;
      const int size = TAVO_TRY(size_of(sink.ids[r]));
      if (sink.sizes != nullptr) keep_size(*sink.sizes, sink.ids[r], size);
      known.push_back({{sink.ids[r], score_of(r, (double)size)}, sink.verdicts[r] == kKept});
      std::push_heap(known.begin(), known.end(), worse);
    }
    next = last;
  }
  return out;
}

}  // namespace tavo_core::store::sqlite
