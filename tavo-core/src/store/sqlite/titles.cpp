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
// words, for the matches as that pass reads them, until it is clear that most are kept.
#include <fmt/format.h>

#include <limits>

#include "store/sqlite/fts_rank.hpp"
#include "store/sqlite/item_sql.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_core/store/textnorm.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {
namespace {

using Scored = std::vector<std::pair<std::int64_t, float>>;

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

// The ranked title search over `table` in one read transaction; nullopt when the operand needs
// FTS5's own ranking.
std::expected<std::optional<Scored>, StoreError> rank_titles(Connection& c, std::string_view table,
                                                             std::span<const std::string_view> columns,
                                                             std::string_view operand, std::uint64_t limit,
                                                             const std::vector<std::string>& short_words) {
  TAVO_TRY(c.exec("BEGIN"));
  auto ranked = [&]() -> std::expected<std::optional<Scored>, StoreError> {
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
    const auto rows = TAVO_TRY(rank_matches(c, table, columns, operand, limit, online, check));
    if (!rows) return std::nullopt;
    Scored out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.emplace_back(r.id, static_cast<float>(r.score));
    return out;
  }();
  if (!ranked) {
    c.rollback_if_open();
    return ranked;
  }
  TAVO_TRY(c.exec("COMMIT"));
  return ranked;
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
  static constexpr std::string_view kTrigramColumns[] = {"title", "squashed"};
  static constexpr std::string_view kBigramColumns[] = {"t"};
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

}  // namespace tavo_core::store::sqlite
