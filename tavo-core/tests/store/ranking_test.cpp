// The title and full-text searches rank their matches themselves; on a generated store their
// lists must equal FTS5's own ranking (bm25(), rows of equal score by row id) row for row and
// score for score, offline items left out, for every kind of operand and for short limits.
#include <random>

#include "item_rows_support.hpp"
#include "src/store/sqlite/fts_rank.hpp"
#include "src/store/sqlite/item_sql.hpp"
#include "tavo_core/store/textnorm.hpp"

namespace {

using namespace store_test;
using tavo_core::model::ChunkText;
using tavo_core::model::Hash;
using tavo_core::model::ItemMeta;
using tavo_core::store::sqlite::Statement;
using Scored = std::vector<std::pair<std::int64_t, float>>;
namespace textnorm = tavo_core::store::textnorm;

constexpr const char* kWords[] = {"report", "Report", "budget",  "q3",     "ers",    "Annual", "WPP",
                                  "draft",  "合同",   "发票",    "付款",   "notes",  "v2",     "sers",
                                  "report", "budget", "reports", "budget", "offers", "x",      "会议"};

struct Ranking : ::testing::Test {
  TempDir dir;
  SqliteStore store = open_store(dir / "tavo.db");
  std::int64_t source = add_source(store);

  Ranking() {
    std::mt19937 rng(7);
    std::vector<ItemMeta> metas;
    for (int i = 0; i < 1500; ++i) {
      std::string title;
      const int n = 1 + static_cast<int>(rng() % 5);
      for (int k = 0; k < n; ++k) {
        if (k) title += (rng() % 3 == 0) ? "_" : (rng() % 2 ? " " : "-");
        title += kWords[rng() % std::size(kWords)];
      }
      title += (i % 2) ? ".pdf" : ".txt";
      ItemMeta m;
      m.uri = "file:///r/" + std::to_string(i);
      m.title = title;
      m.kind = "other";
      m.modified_at = 1000 + i;
      metas.push_back(std::move(m));
    }
    unwrap(store.upsert_items(source, metas));
    writer_exec(store, "UPDATE item SET state = 'offline' WHERE id % 7 = 3");

    for (int d = 0; d < 40; ++d) {
      std::vector<ChunkText> chunks;
      for (int c = 0; c < 8; ++c) {
        std::string text;
        const int n = 3 + static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) text += std::string(kWords[rng() % std::size(kWords)]) + " ";
        chunks.push_back({text, static_cast<std::uint32_t>(n)});
      }
      Hash h;
      h.bytes.fill(static_cast<std::uint8_t>(d + 1));
      ok(store.put_content(h, "text/plain", {}, chunks));
    }
  }

  Scored reference(const std::string& sql, const std::string& operand, std::int64_t limit,
                   const std::vector<std::string>& short_words = {}) {
    return unwrap(store.read([&](Connection& c) -> std::expected<Scored, StoreError> {
      auto st = TAVO_TRY(c.prepare(sql));
      TAVO_TRY(st.bind_all(operand, limit));
      for (std::size_t k = 0; k < short_words.size(); ++k)
        TAVO_TRY(st.bind(static_cast<int>(k + 3), tavo_core::store::sqlite::like_pattern(short_words[k])));
      Scored out;
      TAVO_TRY(st.each_row(
          [&](const Statement& row) { out.emplace_back(row.int64(0), -static_cast<float>(row.real(1))); }));
      return out;
    }));
  }
};

// The last three have short words that turn away nearly every match of the long word, so rows are
// checked as the matches are read, to the end (2. and 3_ also hold a dot and an escaped underscore).
const std::vector<std::string> kQueries = {"report",
                                           "REPORT",
                                           "ers",
                                           "budget report",
                                           "annual_report",
                                           "wpp draft",
                                           "sers",
                                           "offers reports",
                                           "notes.pdf",
                                           "q3",
                                           "合同",
                                           "v2 q3",
                                           "x",
                                           "合同 发票",
                                           "付款合同",
                                           "zzzz",
                                           "report q3",
                                           "budget x",
                                           "report budget notes draft",
                                           "getrep notes",  // getrep is only in squashed names
                                           "report 2.",
                                           "budget 3_",
                                           "notes %"};

const std::string kTrigramReference =
    "SELECT f.rowid, bm25(item_title_fts) FROM item_title_fts f JOIN item i ON i.id = f.rowid\n"
    "WHERE item_title_fts MATCH ?1 AND i.state != 'offline'\n"
    "ORDER BY bm25(item_title_fts), f.rowid LIMIT ?2";

const std::string kBigramReference =
    "SELECT f.rowid, bm25(item_title_bi) FROM item_title_bi f JOIN item i ON i.id = f.rowid\n"
    "WHERE item_title_bi MATCH ?1 AND i.state != 'offline'\n"
    "ORDER BY bm25(item_title_bi), f.rowid LIMIT ?2";

// search_title(q) against FTS5's own ranking at several limits; the number of rows compared.
std::size_t expect_title_lists_equal(Ranking& t, const std::string& q) {
  auto [operand, short_words] = textnorm::title_match_expr(q);
  std::string sql = kTrigramReference;
  if (!operand) {
    operand = textnorm::title_short_expr(short_words);
    sql = kBigramReference;
    short_words.clear();
  } else {
    for (std::size_t k = 0; k < short_words.size(); ++k)
      sql.insert(sql.find("\nORDER"), fmt::format(" AND i.title LIKE ?{} ESCAPE '\\'", k + 3));
  }
  if (!operand) return 0;
  std::size_t compared = 0;
  for (std::int64_t limit : {1, 7, 50, 5000}) {
    const Scored want = t.reference(sql, *operand, limit, short_words);
    EXPECT_EQ(unwrap(t.store.search_title(q, static_cast<std::uint64_t>(limit))), want)
        << q << " limit " << limit;
    compared += want.size();
  }
  return compared;
}

TEST_F(Ranking, TitleListsEqualFtsOwnRanking) {
  std::size_t compared = 0;
  for (const auto& q : kQueries) compared += expect_title_lists_equal(*this, q);
  EXPECT_GT(compared, 1000u);  // the fixture has to give the comparison rows to compare
}

// A short word of two characters that few matches of the long word hold narrows them down through
// the trigram index: the pair starting a trigram or ending the title, in either case (LIKE's: ASCII
// letters only), next to an underscore, in Chinese; the pair only in the squashed name, reversed,
// or split does not count.
TEST_F(Ranking, TwoCharacterWordNarrowsLongWordMatches) {
  static constexpr const char* kHolders[] = {"ledger {} zq",      "ledger {}ZQ",          "ZQ ledger {}.txt",
                                             "ledger_zq_{}.pdf",  "ledgerzQ{}",           "Zq",
                                             "ledger z q {}.txt", "ledger {} qz.txt",     "ledger {} z.q.md",
                                             "ledger {} 报价",    "ledger 报价单 {}.txt", "ledger {} Éa.txt"};
  std::vector<ItemMeta> metas;
  for (int i = 0; i < 3000; ++i) {
    ItemMeta m;
    m.uri = fmt::format("file:///ledger/{}", i);
    m.title = i % 40 == 39 ? fmt::format(fmt::runtime(kHolders[(i / 40) % std::size(kHolders)]), i)
                           : fmt::format("ledger {}.txt", i);
    m.kind = "other";
    m.modified_at = 9000 + i;
    metas.push_back(std::move(m));
  }
  unwrap(store.upsert_items(source, metas));
  writer_exec(store, "UPDATE item SET state = 'offline' WHERE id % 13 = 5");
  std::size_t compared = 0;
  for (const char* q : {"ledger zq", "LEDGER ZQ", "zQ ledger", "ledger _z", "ledger q.", "ledger 报价",
                        "ledger Éa", "ledger éa"})
    compared += expect_title_lists_equal(*this, q);
  EXPECT_GT(compared, 40u);
}

// A query of several phrases takes their document frequencies from counts that a connection
// keeps while the database is unchanged, and every query the sizes of the rows it looked up (or
// warming read): titles added or renamed in between must move the scores exactly as they move
// bm25()'s.
TEST_F(Ranking, PhraseCountsAndSizesFollowChangedTitles) {
  for (int round = 0; round < 3; ++round) {
    for (const std::string query : {"budget", "budget report"}) {
      const Scored want = reference(kTrigramReference, textnorm::title_match_expr(query).first.value(), 50);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(unwrap(store.search_title(query, 50)), want) << query << " round " << round;
    }
    ok(store.warm_title_index());
    std::vector<ItemMeta> metas;
    for (int i = 0; i < 60; ++i) {
      ItemMeta m;
      m.uri = fmt::format("file:///added/{}/{}", round, i);
      m.title = fmt::format("budget {}.txt", i);
      m.kind = "other";
      m.modified_at = 5000 + i;
      metas.push_back(std::move(m));
    }
    unwrap(store.upsert_items(source, metas));
    writer_exec(store, fmt::format("UPDATE item SET title = 'report ' || title WHERE id % 11 = {}", round));
  }
}

TEST_F(Ranking, FullTextListsEqualFtsOwnRanking) {
  const std::string sql =
      "SELECT rowid, bm25(chunk_fts) FROM chunk_fts WHERE chunk_fts MATCH ?1\n"
      "ORDER BY bm25(chunk_fts), rowid LIMIT ?2";
  std::size_t compared = 0;
  for (const auto& q : kQueries) {
    const auto operand = textnorm::text_match_expr(q);
    if (!operand) continue;
    for (std::int64_t limit : {1, 7, 50, 5000}) {
      const Scored want = reference(sql, *operand, limit);
      EXPECT_EQ(unwrap(store.search_text(q, static_cast<std::uint64_t>(limit))), want)
          << q << " limit " << limit;
      compared += want.size();
    }
  }
  EXPECT_GT(compared, 500u);
}

TEST(OperandPhrases, ReadsColumnFiltersQuotesAndStars) {
  using tavo_core::store::sqlite::operand_phrases;
  const auto p = operand_phrases(R"((title:"a""b" OR squashed:"ab") AND "c d"* AND ("合同" OR "同事"))");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].text, R"(title:"a""b")");
  EXPECT_EQ(p[0].column, "title");
  EXPECT_EQ(p[0].body, R"("a""b")");
  EXPECT_EQ(p[1].column, "squashed");
  EXPECT_EQ(p[2].text, R"("c d"*)");
  EXPECT_EQ(p[2].column, "");
  EXPECT_EQ(p[4].body, R"("同事")");
  EXPECT_TRUE(operand_phrases(R"("open)").empty());
}

}  // namespace
