// File-name search: which of the three statements answers a query, offline items, literal LIKE
// patterns, and the empty cases.
#include <algorithm>

#include "item_rows_support.hpp"
#include "src/store/sqlite/item_sql.hpp"

namespace {

using namespace store_test;
using tavo_core::model::ItemMeta;
using Scored = std::vector<std::pair<std::int64_t, float>>;

struct TitleFixture : ::testing::Test {
  TempDir dir;
  SqliteStore store = open_store(dir / "tavo.db");
  std::int64_t source = add_source(store);
  std::map<std::string, std::int64_t> id;  // title -> item id
  std::int64_t next_time = 100;

  TitleFixture() {
    for (const char* t : {"Annual Report 2024.pdf", "annual_report_Q3.xlsx", "WPP_Contract.pdf",
                          "付款合同.docx", "合同 发票 2024.pdf", "50 items.txt", "5% discount.txt",
                          "x 5% older.txt", "合a.txt", "a\\b.txt", "同事.txt", "abq3.txt"}) {
      add(t);
    }
    for (const char* t :
         {"Annual Report offline.pdf", "合同 发票 offline.pdf", "5% offline.txt", "合a offline.txt"}) {
      add(t);
      writer_exec(store, fmt::format("UPDATE item SET state = 'offline' WHERE id = {}", id[t]));
    }
    writer_exec(store,
                fmt::format("UPDATE item SET state = 'restricted' WHERE id = {}", id["WPP_Contract.pdf"]));
  }
  void add(const std::string& title) {
    ItemMeta m;
    m.uri = "file:///r/" + std::to_string(next_time);
    m.title = title;
    m.kind = "other";
    m.modified_at = next_time++;
    id[title] = unwrap(store.upsert_items(source, std::vector<ItemMeta>{m})).at(0);
  }
  std::vector<std::string> titles(const Scored& hits) {
    std::vector<std::string> out;
    for (const auto& [item, score] : hits) {
      for (const auto& [t, i] : id) {
        if (i == item) out.push_back(t);
      }
    }
    return out;
  }
  std::vector<std::string> sorted_titles(std::string_view query) {
    auto t = titles(unwrap(store.search_title(query, 50)));
    std::sort(t.begin(), t.end());
    return t;
  }
};

using Titles = std::vector<std::string>;

TEST_F(TitleFixture, TrigramAnswersLongWordsAndShortWordsNarrowIt) {
  const Scored hits = unwrap(store.search_title("annual report", 50));
  EXPECT_EQ(titles(hits).size(), 2u);
  EXPECT_EQ(sorted_titles("annual report"), (Titles{"Annual Report 2024.pdf", "annual_report_Q3.xlsx"}));
  for (const auto& [item, score] : hits) EXPECT_GT(score, 0.0f);  // negated bm25, not the LIKE 1.0
  EXPECT_GE(hits[0].second, hits[1].second);
  EXPECT_EQ(sorted_titles("report Q3"), (Titles{"annual_report_Q3.xlsx"}));  // LIKE %Q3% on the trigram hits
  EXPECT_EQ(sorted_titles("wppcontract"), (Titles{"WPP_Contract.pdf"}));  // squashed; restricted still found
  EXPECT_EQ(sorted_titles("付款合同"), (Titles{"付款合同.docx"}));
}

TEST_F(TitleFixture, BigramAnswersShortWords) {
  EXPECT_EQ(sorted_titles("合同 发票"), (Titles{"合同 发票 2024.pdf"}));
  EXPECT_EQ(sorted_titles("合同"), (Titles{"付款合同.docx", "合同 发票 2024.pdf"}));
  // A token that starts with q3: not abq3, which a LIKE scan would have found.
  EXPECT_EQ(sorted_titles("Q3"), (Titles{"annual_report_Q3.xlsx"}));
  // 同 begins the pair 同事 but only ends 合同.
  EXPECT_EQ(sorted_titles("同"), (Titles{"同事.txt"}));
  for (const auto& [item, score] : unwrap(store.search_title("合同", 50))) EXPECT_NE(score, 1.0f);
}

TEST_F(TitleFixture, LikeScanAnswersWhatNeitherTableCanExpress) {
  const Scored percent = unwrap(store.search_title("5%", 50));
  EXPECT_EQ(titles(percent),
            (Titles{"x 5% older.txt", "5% discount.txt"}));  // newest first; never "50 items"
  for (const auto& [item, score] : percent) EXPECT_EQ(score, 1.0f);
  EXPECT_EQ(sorted_titles("合a"), (Titles{"合a.txt"}));
  EXPECT_EQ(sorted_titles("\\b"), (Titles{"a\\b.txt"}));  // the backslash is literal
  EXPECT_TRUE(sorted_titles("_%").empty());
}

// Each query reaches an offline item through one of the three statements: hidden while it is
// offline, found once it is back online (the control that the queries can find it at all).
TEST_F(TitleFixture, OfflineItemsNeverAppear) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"annual report", "Annual Report offline.pdf"},  // trigram
      {"report offline", "Annual Report offline.pdf"},
      {"合同 发票", "合同 发票 offline.pdf"},  // bigram
      {"5%", "5% offline.txt"},                // LIKE scan
      {"合a", "合a offline.txt"},
      {"offline", "Annual Report offline.pdf"},
  };
  auto contains = [](const Titles& ts, const std::string& t) {
    return std::find(ts.begin(), ts.end(), t) != ts.end();
  };
  for (const auto& [q, hidden] : cases) {
    for (const auto& t : sorted_titles(q)) EXPECT_EQ(t.find("offline"), std::string::npos) << q << ": " << t;
  }
  writer_exec(store, "UPDATE item SET state = 'ok' WHERE state = 'offline'");
  for (const auto& [q, hidden] : cases)
    EXPECT_TRUE(contains(sorted_titles(q), hidden)) << q << " does not find " << hidden;
}

// No query text makes the statement fail: control characters (a NUL from a socket client
// above all) only separate words.
TEST_F(TitleFixture, ControlCharactersNeverBreakTheStatement) {
  const std::vector<std::string> queries = {std::string("ab\0cd", 5),
                                            std::string("annual\0report", 13),
                                            std::string("\0", 1),
                                            std::string("合同\0发票", 13),
                                            "annual\x01report",
                                            "report\x7f",
                                            "a\x1f"
                                            "b",
                                            "annual\u0085report",
                                            std::string("5%\0", 3)};
  for (const auto& q : queries) {
    auto r = store.search_title(q, 50);
    EXPECT_TRUE(r.has_value()) << q << ": " << r.error().message();
  }
  // A control character separates words like a blank.
  EXPECT_EQ(sorted_titles(std::string("annual\0report", 13)), sorted_titles("annual report"));
  EXPECT_EQ(sorted_titles(std::string("合同\0发票", 13)), (Titles{"合同 发票 2024.pdf"}));
}

TEST_F(TitleFixture, NothingToSearchGivesNothing) {
  EXPECT_TRUE(unwrap(store.search_title("   ", 50)).empty());
  EXPECT_TRUE(unwrap(store.search_title("", 50)).empty());
  EXPECT_TRUE(unwrap(store.search_title("annual", 0)).empty());
  EXPECT_TRUE(unwrap(store.search_title("5%", 0)).empty());
  EXPECT_EQ(unwrap(store.search_title("annual report", 1)).size(), 1u);
}

// Warming readies the readers that the next searches take (they hold the title search's term
// table before any search ran) and changes no answer.
TEST_F(TitleFixture, WarmedReadersAnswerAsBefore) {
  TempDir fresh_dir;
  SqliteStore fresh = open_store(fresh_dir / "tavo.db");
  ok(fresh.warm_title_index());
  EXPECT_EQ(unwrap(fresh.read_mapped([](Connection& c) {
              return c.query_value<std::int64_t>(
                  "SELECT count(*) FROM temp.sqlite_schema WHERE name = 'tavo_title_terms'");
            })),
            1);
  EXPECT_TRUE(unwrap(fresh.search_title("annual report", 50)).empty());

  const std::vector<std::string> queries = {"annual report", "report Q3", "合同", "5%", "wppcontract"};
  std::vector<Scored> before;
  for (const auto& q : queries) before.push_back(unwrap(store.search_title(q, 50)));
  ok(store.warm_title_index());
  for (std::size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(unwrap(store.search_title(queries[i], 50)), before[i]) << queries[i];
}

TEST(LikePattern, EscapesItsWildcardsAndBackslash) {
  using tavo_core::store::sqlite::like_pattern;
  EXPECT_EQ(like_pattern("5%"), "%5\\%%");
  EXPECT_EQ(like_pattern("a_b"), "%a\\_b%");
  EXPECT_EQ(like_pattern("a\\b"), "%a\\\\b%");
  EXPECT_EQ(like_pattern("\\%"), "%\\\\\\%%");
  EXPECT_EQ(like_pattern(""), "%%");
}

}  // namespace
