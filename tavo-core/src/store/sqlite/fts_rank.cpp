#include "store/sqlite/fts_rank.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>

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

// What the main pass collects: per row its id, its size in tokens (all columns; 0 when the row
// was turned away), the number of instances of each phrase in each column, and its verdict.
struct RankSink {
  int phrases = -1;  // set by the first row
  int columns = 0;
  sqlite3_int64 rows_in_table = 0;
  sqlite3_int64 tokens_in_table = 0;
  std::vector<std::int64_t> ids;
  std::vector<int> sizes;
  std::vector<std::uint32_t> counts;  // phrases * columns per row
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
  if (sink->phrases < 0) {
    sink->phrases = api->xPhraseCount(fts);
    sink->columns = api->xColumnCount(fts);
    rc = api->xRowCount(fts, &sink->rows_in_table);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &sink->tokens_in_table);
  }
  int instances = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  try {
    const sqlite3_int64 id = api->xRowid(fts);
    const std::size_t width =
        static_cast<std::size_t>(sink->phrases) * static_cast<std::size_t>(sink->columns);
    const std::size_t base = sink->counts.size();
    sink->counts.resize(base + width);
    for (int i = 0; i < instances; ++i) {
      int phrase = 0, column = 0, offset = 0;
      rc = api->xInst(fts, i, &phrase, &column, &offset);
      if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
      ++sink->counts[base + static_cast<std::size_t>(phrase * sink->columns + column)];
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
    int size = 0;
    if (verdict != kTurnedAway) rc = api->xColumnSize(fts, -1, &size);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    sink->ids.push_back(id);
    sink->sizes.push_back(size);
    sink->verdicts.push_back(verdict);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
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
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  rc = sqlite3_finalize(st);
  if (rc != SQLITE_OK) return rc;
  if (api == nullptr || api->iVersion < 2) return SQLITE_ERROR;
  rc = api->xCreateFunction(api, "tavo_rank_inputs", nullptr, &rank_inputs, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_set_clientdata(db, kRegistered, &marker, nullptr);
  return rc;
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

  // One word split by column: the main pass saw every row that holds it.
  std::vector<double> idf(phrases.size());
  if (split && words == 1) {
    for (std::size_t k = 0; k < phrases.size(); ++k) {
      sqlite3_int64 hits = 0;
      for (std::size_t r = 0; r < n; ++r) hits += sink.counts[r * stride + k] > 0;
      idf[k] = idf_of(sink.rows_in_table, hits);
    }
  } else if (phrases.size() == 1) {
    idf[0] = idf_of(sink.rows_in_table, static_cast<sqlite3_int64>(n));
  } else {
    // Called after the main pass, so the transaction's snapshot is the one it read.
    PhraseCounts* cached = phrase_counts(c.handle());
    PhraseCounts local;
    auto& known = cached != nullptr ? *cached : local;
    const std::string count_sql = fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1", table);
    for (std::size_t k = 0; k < phrases.size(); ++k) {
      auto [it, fresh] = known.try_emplace(fmt::format("{}{}{}", table, '\0', phrases[k].text), 0);
      if (fresh) {
        auto counted = c.query_value<std::int64_t>(count_sql, phrases[k].text);
        if (!counted) {
          known.erase(it);
          return std::unexpected(std::move(counted.error()));
        }
        it->second = *counted;
      }
      idf[k] = idf_of(sink.rows_in_table, it->second);
    }
  }

  // Rows turned away while reading count for the document frequencies above, but are not scored.
  struct Candidate {
    RankedRow row;
    bool kept;  // already checked and kept
  };
  const double avgdl = (double)sink.tokens_in_table / (double)sink.rows_in_table;
  std::vector<Candidate> all;
  all.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    if (sink.verdicts[r] == kTurnedAway) continue;
    const double d = (double)sink.sizes[r];
    double score = 0.0;
    for (std::size_t k = 0; k < phrases.size(); ++k) {
      const double f = freq(r, k);
      score += idf[k] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * d / avgdl)));
    }
    all.push_back({{sink.ids[r], score}, sink.verdicts[r] == kKept});
  }

  // A heap over the matches; rows are taken off it best first only until `limit` are kept.
  const auto worse = [](const Candidate& a, const Candidate& b) {
    return a.row.score != b.row.score ? a.row.score < b.row.score : a.row.id > b.row.id;
  };
  std::make_heap(all.begin(), all.end(), worse);
  std::vector<RankedRow> out;
  auto end = all.end();
  while (end != all.begin() && out.size() < limit) {
    std::pop_heap(all.begin(), end, worse);
    --end;
    if (end->kept || TAVO_TRY(keep(end->row.id))) out.push_back(end->row);
  }
  return out;
}

}  // namespace tavo_core::store::sqlite
