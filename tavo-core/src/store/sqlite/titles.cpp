// File-name search over the two title tables.
//
// item_title_fts (trigram, over the title and its squashed form) answers any word of three or
// more characters; item_title_bi (unicode61 over CJK bigrams of the title) answers words too
// short for trigrams: two-character Chinese words, single characters, short Latin words. One call
// runs exactly one statement, chosen from the query's words:
//
//   a word of 3+ characters      trigram, each short word added as a LIKE condition
//   only short words             bigram, when every short word can be written for it
//   short words it cannot take   LIKE scan of the item table (punctuation, CJK mixed with others)
//
// so no query walks the item table row by row unless neither index can express it. The two index
// cases are ranked in one pass (fts_rank.hpp); the item table is read for the state and the short
// words' patterns in the same read transaction: for the best matches, best first, or, with short
// words, for the matches as that pass reads them, until it is clear that most are kept. When
// nearly all are turned away ("manual Q2"), a two-character word narrows the rest down first: the
// trigram index lists the rows whose title holds it (through a temporary fts5vocab table of the
// reader's own), and only those are read.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "store/sqlite/fts_rank.hpp"
#include "store/sqlite/functions.hpp"
#include "store/sqlite/item_sql.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_core/store/textnorm.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::store::sqlite {
namespace {

using Scored = std::vector<std::pair<std::int64_t, float>>;

constexpr std::string_view kTrigramColumns[] = {"title", "squashed"};
constexpr std::string_view kBigramColumns[] = {"t"};

// " AND i.title LIKE ?3 ESCAPE '\'" and so on, one per short word.
std::string like_conditions(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format(" AND i.title LIKE ?{} ESCAPE '\\'", i + 3);
  return out;
}

std::expected<Scored, StoreError> run_scored(Connection& c, const std::string& sql,
                                             const std::vector<SqlValue>& values, bool negate) {
  auto st = TAVO_TRY(c.cached(sql));
  TAVO_TRY(bind_values(st, values));
  Scored out;
  TAVO_TRY(st.each_row([&](const Statement& row) {
    const float score = static_cast<float>(row.real(1));
    out.emplace_back(row.int64(0), negate ? -score : score);
  }));
  return out;
}

// The trigram index's terms, one row per instance (term, doc, col, offset), on this connection
// alone: a temporary table, never part of the database file.
constexpr char kTermsTable[] = "temp.tavo_title_terms";

std::expected<void, StoreError> create_terms_table(Connection& c) {
  static char marker = 0;
  static constexpr char kCreated[] = "tavo_title_terms";
  if (sqlite3_get_clientdata(c.handle(), kCreated) != nullptr) return {};
  TAVO_TRY(c.exec(fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS {} USING fts5vocab(main, item_title_fts, instance)", kTermsTable)));
  if (const int rc = sqlite3_set_clientdata(c.handle(), kCreated, &marker, nullptr); rc != SQLITE_OK)
    return std::unexpected(sqlite_error(c.handle(), rc));
  return {};
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) tavo_platform::utf8::next_code_point(s, i);
  return n;
}

// The short word whose rows the trigram index can list: two characters whose squashed form is
// shorter than a trigram. A title that holds such a word and matches a word of three or more
// characters is then at least three characters long: a title of two would be the word itself (LIKE
// ignores case for ASCII letters only), too short to match in either column. Empty when none is.
std::string indexed_pair(const std::vector<std::string>& short_words) {
  for (const std::string& w : short_words)
    if (code_points(w) == 2 && code_points(textnorm::squash(w)) < 3) return w;
  return {};
}

// `pair` as the trigram tokenizer indexes it (folded to lower case), asked of the tokenizer
// itself: the first two characters of the trigram of `pair` and a letter. Empty if it answers
// anything else.
std::string folded_for_trigrams(sqlite3* db, std::string_view pair) {
  fts5_api* api = nullptr;
  if (fts5_api_of(db, &api) != SQLITE_OK) return {};
  void* user = nullptr;
  fts5_tokenizer tokenizer{};
  if (api == nullptr || api->xFindTokenizer(api, "trigram", &user, &tokenizer) != SQLITE_OK) return {};
  Fts5Tokenizer* trigram = nullptr;
  if (tokenizer.xCreate(user, nullptr, 0, &trigram) != SQLITE_OK) return {};
  std::vector<std::string> tokens;
  const std::string text = std::string(pair) + 'a';
  const auto add = [](void* ctx, int, const char* token, int n, int, int) {
    try {
      static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      return SQLITE_NOMEM;
    }
    return SQLITE_OK;
  };
  const int rc = tokenizer.xTokenize(trigram, &tokens, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                     static_cast<int>(text.size()), add);
  tokenizer.xDelete(trigram);
  if (rc != SQLITE_OK || tokens.size() != 1 || tokens[0].size() < 2 || tokens[0].back() != 'a') return {};
  tokens[0].pop_back();
  return tokens[0];
}

// Measured on a million titles: checking a row costs about 1 µs, seeking a term about 6 µs and
// reading one instance about a third of a µs. The limits below leave the narrowing well within
// what the checks it saves would cost.
constexpr std::size_t kRowsPerSeek = 16;
constexpr std::size_t kInstancesPerRow = 2;

// The rows whose title holds `word` (an indexed_pair), from the trigram index. A title
// of three or more characters that holds the pair holds a trigram that starts with it or, when
// the pair ends the title, one that ends with it: the first are one range of terms, the second
// are found by a skip over the terms' first characters, a seek each. nullopt when that costs more
// than checking `rows_left` rows: too many first characters or too many instances.
std::expected<std::optional<std::vector<std::int64_t>>, StoreError> rows_holding(Connection& c,
                                                                                 std::string_view word,
                                                                                 std::size_t rows_left) {
  const std::string pair = folded_for_trigrams(c.handle(), word);
  if (pair.empty()) return std::nullopt;
  const std::size_t max_seeks = rows_left / kRowsPerSeek;
  const std::size_t max_instances = rows_left * kInstancesPerRow;
  std::size_t seeks = 0, instances = 0;
  std::vector<std::int64_t> ids;
  const auto collect = [&](Statement& st) -> std::expected<bool, StoreError> {
    while (TAVO_TRY(st.step())) {
      if (++instances > max_instances) return false;
      ids.push_back(st.int64(0));
    }
    return true;
  };
  // "\xff" never occurs in UTF-8: every term that starts with the pair sorts below pair + "\xff".
  const std::string pair_end = std::string(pair) + '\xff';
  {
    auto st = TAVO_TRY(c.cached_bound(
        fmt::format("SELECT doc FROM {} WHERE term >= ?1 AND term <= ?2 AND col = 'title'", kTermsTable),
        pair, pair_end));
    ++seeks;
    if (!TAVO_TRY(collect(st))) return std::nullopt;
  }
  auto first = TAVO_TRY(c.cached(fmt::format("SELECT term FROM {} WHERE term >= ?1 LIMIT 1", kTermsTable)));
  auto ending =
      TAVO_TRY(c.cached(fmt::format("SELECT doc FROM {} WHERE term = ?1 AND col = 'title'", kTermsTable)));
  std::string from(1, '\x01');  // the next term's first character is at or after this
  for (;;) {
    if ((seeks += 2) > max_seeks) return std::nullopt;
    first.reset();
    TAVO_TRY(first.bind(1, from));
    if (!TAVO_TRY(first.step())) break;
    const std::string_view term = first.text_view(0);
    if (term.empty()) break;
    const auto lead = static_cast<unsigned char>(term[0]);
    const std::size_t width = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string head(term.substr(0, std::min(width, term.size())));
    ending.reset();
    TAVO_TRY(ending.bind(1, head + std::string(pair)));
    if (!TAVO_TRY(collect(ending))) return std::nullopt;
    from = head + '\xff';  // past every term that starts with this character
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The ranked title search over `table` in one read transaction; nullopt when the operand needs
// FTS5's own ranking.
std::expected<std::optional<Scored>, StoreError> rank_titles(Connection& c, std::string_view table,
                                                             std::span<const std::string_view> columns,
                                                             std::string_view operand, std::uint64_t limit,
                                                             const std::vector<std::string>& short_words) {
  // A short word of two characters can narrow the long words' matches down through the index.
  const std::string pair = table == "item_title_fts" ? indexed_pair(short_words) : std::string();
  if (!pair.empty()) TAVO_TRY(create_terms_table(c));
  return c.read_transaction([&](Connection&) -> std::expected<std::optional<Scored>, StoreError> {
    // The item's state, and its title against the short words' patterns at ?3 and on.
    auto state = TAVO_TRY(c.cached(fmt::format("SELECT i.state != 'offline'{} FROM item i WHERE i.id = ?1",
                                               like_conditions(short_words.size()))));
    const KeepRow online = [&](std::int64_t id) -> std::expected<bool, StoreError> {
      state.reset();
      TAVO_TRY(state.bind(1, id));
      for (std::size_t k = 0; k < short_words.size(); ++k)
        TAVO_TRY(state.bind(static_cast<int>(k + 3), like_pattern(short_words[k])));
      const bool found = TAVO_TRY(state.step());
      const bool keep = found && state.int64(0) != 0;
      state.reset();
      return keep;
    };
    // Short words usually turn most matches of the long ones away ("manual Q2"): checked as the
    // matches are read, in id order, a row turned away costs neither its size nor a place on the
    // heap.
    const CheckRows check = short_words.empty() ? CheckRows::best_first : CheckRows::while_reading;
    // The rows left to read are estimated from the matches read so far, which come in id order.
    const NarrowRows narrow =
        [&](std::int64_t first_id, std::int64_t last_id,
            std::size_t rows_read) -> std::expected<std::optional<std::vector<std::int64_t>>, StoreError> {
      const auto max_id = TAVO_TRY(c.query_value<std::int64_t>("SELECT max(id) FROM item"));
      if (max_id <= last_id || last_id < first_id) return std::nullopt;
      const double left = double(rows_read) * double(max_id - last_id) / double(last_id - first_id + 1);
      return rows_holding(c, pair, static_cast<std::size_t>(std::min(left, 1e12)));
    };
    const auto rows = TAVO_TRY(
        rank_matches(c, table, columns, operand, limit, online, check, pair.empty() ? nullptr : &narrow));
    if (!rows) return std::nullopt;
    Scored out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.emplace_back(r.id, static_cast<float>(r.score));
    return out;
  });
}

}  // namespace

std::expected<Scored, StoreError> SqliteStore::search_title(std::string_view query,
                                                            std::uint64_t limit) const {
  auto [operand, short_words] = textnorm::title_match_expr(query);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto bound_limit = static_cast<std::int64_t>(std::min(limit, kMax));

  std::vector<SqlValue> values;
  std::string sql;
  bool negate = true;
  if (operand) {
    auto ranked = read_mapped([&](Connection& c) {
      return rank_titles(c, "item_title_fts", kTrigramColumns, *operand, limit, short_words);
    });
    if (!ranked) return std::unexpected(std::move(ranked.error()));
    if (*ranked) return std::move(**ranked);
  }
  if (operand) {
    values = {*operand, bound_limit};
    sql = fmt::format(
        "SELECT f.rowid, bm25(item_title_fts) FROM item_title_fts f\n"
        "JOIN item i ON i.id = f.rowid\n"
        "WHERE item_title_fts MATCH ?1 AND i.state != 'offline'{}\n"
        "ORDER BY rank LIMIT ?2",
        like_conditions(short_words.size()));
  } else if (auto bigrams = textnorm::title_short_expr(short_words)) {
    auto ranked = read_mapped(
        [&](Connection& c) { return rank_titles(c, "item_title_bi", kBigramColumns, *bigrams, limit, {}); });
    if (!ranked) return std::unexpected(std::move(ranked.error()));
    if (*ranked) return std::move(**ranked);
    values = {*bigrams, bound_limit};
    sql =
        "SELECT f.rowid, bm25(item_title_bi) FROM item_title_bi f\n"
        "JOIN item i ON i.id = f.rowid\n"
        "WHERE item_title_bi MATCH ?1 AND i.state != 'offline'\n"
        "ORDER BY rank LIMIT ?2";
    short_words.clear();  // expressed by the operand; no LIKE patterns to bind
  } else if (!short_words.empty()) {
    // ?1 is not used by the statement; it keeps the patterns at ?3 and on, as in the trigram case.
    values = {std::string(), bound_limit};
    sql = fmt::format(
        "SELECT i.id, 1.0 FROM item i WHERE i.state != 'offline'{}\n"
        "ORDER BY i.modified_at DESC LIMIT ?2",
        like_conditions(short_words.size()));
    negate = false;
  } else {
    return Scored{};  // no word at all
  }
  for (const auto& w : short_words) values.emplace_back(like_pattern(w));
  return read_mapped([&](Connection& c) { return run_scored(c, sql, values, negate); });
}

std::expected<void, StoreError> SqliteStore::warm_title_index() const {
  // Each reader is held while the next is readied, so that the pool hands out different ones.
  std::function<std::expected<void, StoreError>(std::size_t)> warm = [&](std::size_t n) {
    return read_mapped([&](Connection& c) -> std::expected<void, StoreError> {
      if (const int rc = register_rank_inputs(c.handle()); rc != SQLITE_OK)
        return std::unexpected(sqlite_error(c.handle(), rc));
      TAVO_TRY(create_terms_table(c));
      // Counting a table's rows visits every page of its tree; the size tables are read whole,
      // their sizes kept for ranking while the database stays as it is.
      for (const char* table : {"item_title_fts_idx", "item_title_bi_idx"})
        TAVO_TRY(c.query_value<std::int64_t>(fmt::format("SELECT count(*) FROM {}", table)));
      TAVO_TRY(c.read_transaction([&](Connection&) -> std::expected<void, StoreError> {
        TAVO_TRY(keep_row_sizes(c, "item_title_fts", static_cast<int>(std::size(kTrigramColumns))));
        return keep_row_sizes(c, "item_title_bi", static_cast<int>(std::size(kBigramColumns)));
      }));
      return n > 1 ? warm(n - 1) : std::expected<void, StoreError>{};
    });
  };
  return warm(std::min(kWarmReaders, max_readers()));
}

}  // namespace tavo_core::store::sqlite
