/*
 * Checks how typed queries become FTS5 MATCH operands, first as exact strings and then against
 * live tables. Chunk text takes one path, through text_match_expr. Titles take two:
 * title_match_expr returns an operand for the longer words plus a list of short ones, and
 * title_short_expr turns that list into a second operand. MatchAgainstFts builds an in-memory
 * database for each test and indexes the same nine sample texts in three tables, with cjk_bigrams
 * or squash applied where a table needs it. Operands and index must cut text the same way, so a
 * change on one side alone shows up as wrong row ids.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tavo_core/store/textnorm.hpp"

namespace tn = tavo_core::store::textnorm;

namespace {

// A nullopt expr stands for a query with nothing searchable in it, such as blanks, punctuation or
// an empty pair of quotes.
struct TextCase {
  std::string query;
  std::optional<std::string> expr;
};

TEST(TextMatchExpr, WorkedExamples) {
  // The star makes the last word a prefix search, but not after ASCII digits, a closed quote or a
  // CJK pair, so "report 2024" ends without one. CJK runs are cut into overlapping pairs: the four
  // characters 付款合同 give one phrase of three pairs, while five characters give an OR of four
  // pairs. A lone CJK character stays whole and can take the star.
  const std::vector<TextCase> cases = {
      {"budget report", R"("budget" AND "report"*)"},
      {"report 2024", R"("report" AND "2024")"},
      {"合", R"("合"*)"},
      {"合同", R"("合同")"},
      {"付款合同", R"("付款 款合 合同")"},
      {"付款合同书", R"(("付款" OR "款合" OR "合同" OR "同书"))"},
      {"abc合同", R"("abc" AND "合同")"},
      {"合同 2024年", R"("合同" AND "2024" AND "年"*)"},
      {R"("net income" 2024)", R"("net income" AND "2024")"},
      {R"(budget "net income")", R"("budget" AND "net income")"},
      {"Q&A notes", R"("q a" AND "notes"*)"},
      {R"("unclosed phrase)", R"("unclosed" AND "phrase"*)"},
      {"", std::nullopt},
      {" \t\u3000 ", std::nullopt},
      {R"("")", std::nullopt},
      // Edge cases: star placement, scripts, look-alike syntax.
      {"#+! ...", std::nullopt},
      {"２０２４", R"("２０２４"*)"},
      {R"(budget "合")", R"("budget" AND "合")"},
      {"AND or NOT near", R"("and" AND "or" AND "not" AND "near"*)"},
      {"title:x", R"("title x"*)"},
      {"e-mail a_b", R"("e mail" AND "a b"*)"},
      {"日本語です", R"(("日本" OR "本語" OR "語で" OR "です"))"},
      {"\u039f\u0394\u039f\u03a3", "\"\u03bf\u03b4\u03bf\u03c2\"*"},  // final sigma
      {R"("Net  Income" x)", R"("net income" AND "x"*)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tn::text_match_expr(c.query), c.expr) << "query: " << c.query;
  }
}

// The operand is meant for the trigram table and short_expr for the pair table. Trigrams cannot
// find a word under three characters, so such a word lands in short_words as typed. Either operand
// can be missing without the other.
struct TitleCase {
  std::string query;
  std::optional<std::string> operand;
  std::vector<std::string> short_words;
  std::optional<std::string> short_expr;
};

TEST(TitleMatchExpr, WorkedExamples) {
  // A word gets the squashed alternative only if at least three characters survive squashing: a.b
  // shrinks to ab and 50% to 50, so both are looked for in title alone. The title part keeps the
  // typed case and doubles inner quotes, while the squashed part is lowercased and loses its
  // punctuation.
  const std::vector<TitleCase> cases = {
      {"annual report",
       R"((title:"annual" OR squashed:"annual") AND (title:"report" OR squashed:"report"))",
       {},
       std::nullopt},
      {"Annual_Report", R"((title:"Annual_Report" OR squashed:"annualreport"))", {}, std::nullopt},
      {"a.b notes", R"(title:"a.b" AND (title:"notes" OR squashed:"notes"))", {}, std::nullopt},
      {"report Q3", R"((title:"report" OR squashed:"report"))", {"Q3"}, R"("q3"*)"},
      {"合同 发票", std::nullopt, {"合同", "发票"}, R"("合同" AND "发票")"},
      {"ab 合", std::nullopt, {"ab", "合"}, R"("ab"* AND "合"*)"},
      {"合a", std::nullopt, {"合a"}, std::nullopt},
      {"ab #1", std::nullopt, {"ab", "#1"}, std::nullopt},
      {"  ", std::nullopt, {}, std::nullopt},
      {"#+!", R"(title:"#+!")", {}, std::nullopt},
      {"50%", R"(title:"50%")", {}, std::nullopt},
      {R"(a"b"c)", R"((title:"a""b""c" OR squashed:"abc"))", {}, std::nullopt},
      {"abc", R"((title:"abc" OR squashed:"abc"))", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [operand, shorts] = tn::title_match_expr(c.query);
    EXPECT_EQ(operand, c.operand) << "query: " << c.query;
    EXPECT_EQ(shorts, c.short_words) << "query: " << c.query;
    // Built from the list just returned, not from the expected one, so the two calls are tested as
    // a chain.
    EXPECT_EQ(tn::title_short_expr(shorts), c.short_expr) << "query: " << c.query;
  }
}

TEST(Quote, DoublesInnerQuotes) {
  // FTS5 reads a doubled quote inside a quoted string as one literal quote, so the text cannot end
  // its string early.
  EXPECT_EQ(tn::quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(tn::quote(""), "\"\"");
}

TEST(MatchExprs, RepeatedWordsAreOneOperandAndLongQueriesKeepTheirFirst64) {
  // The second river is dropped as a repeat, but the last one stays because its star makes it a
  // different operand.
  EXPECT_EQ(tn::text_match_expr("river river stone river"), "\"river\" AND \"stone\" AND \"river\"*");
  auto [title, shorts] = tn::title_match_expr("river ab river ab");
  EXPECT_EQ(title, "(title:\"river\" OR squashed:\"river\")");
  EXPECT_EQ(shorts, std::vector<std::string>{"ab"});
  std::string many;
  // The words run from w1000 to w1099. Keeping 64 gives 63 ANDs, and w1064 is the 65th word, the
  // first one to be cut.
  for (int i = 0; i < 100; ++i) many += "w" + std::to_string(1000 + i) + " ";
  const auto expr = *tn::text_match_expr(many);
  std::size_t ands = 0;
  for (std::size_t at = expr.find(" AND "); at != std::string::npos; at = expr.find(" AND ", at + 1)) ++ands;
  EXPECT_EQ(ands, 63u);
  EXPECT_EQ(expr.find("w1064"), std::string::npos);
}

TEST(TitleShortExpr, OneBadWordSpoilsTheList) {
  // One word that cannot be expressed cancels the whole operand, because an AND of the remaining
  // words would also match titles that lack it.
  EXPECT_EQ(tn::title_short_expr({"ab", "合", "x!"}), std::nullopt);
  EXPECT_EQ(tn::title_short_expr({}), std::nullopt);
}

// The operands run against real FTS5 tables shaped like the store's: every hostile query either
// matches or matches nothing, never fails to parse.
class MatchAgainstFts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // With content='' only the index is stored, so queries can give back row ids but not the text.
    // The trigram table finds substrings of three or more characters, and item_title_bi serves the
    // shorter words with pair tokens like those of chunk_fts.
    exec(
        "CREATE VIRTUAL TABLE chunk_fts USING fts5(text, content='', contentless_delete=1, "
        "tokenize='unicode61 remove_diacritics 2');"
        "CREATE VIRTUAL TABLE item_title_fts USING fts5(title, squashed, content='', "
        "contentless_delete=1, tokenize='trigram');"
        "CREATE VIRTUAL TABLE item_title_bi USING fts5(t, content='', contentless_delete=1, "
        "tokenize='unicode61 remove_diacritics 2');");
    const std::vector<std::string> texts = {"the budget report for 2024",
                                            "付款合同 已签",
                                            "付款。合同",
                                            "合同",
                                            "net income grew",
                                            "Q&A notes",
                                            "title x y",
                                            "5% and 50",
                                            "NEAR(a b) AND OR NOT * \" %_\\"};
    // The row id is the position plus one. In the expected lists below, 2 is the unbroken
    // four-character run, 7 is "title x y" and 9 is the NEAR line.
    for (size_t i = 0; i < texts.size(); ++i) {
      insert("chunk_fts", static_cast<int64_t>(i + 1), tn::cjk_bigrams(texts[i]));
      insert_title(static_cast<int64_t>(i + 1), texts[i]);
    }
  }
  void TearDown() override { sqlite3_close(db_); }

  void exec(const char* sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // The table name is joined into the SQL because SQLite cannot bind identifiers. Of the three
  // tables only chunk_fts has a column called text.
  void insert(const char* table, int64_t id, const std::string& text) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("INSERT INTO ") + table + "(rowid, text) VALUES (?1, ?2)";
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  // Writes one title under the same row id to both title tables: raw and squashed for trigrams,
  // then as pairs for the short words.
  void insert_title(int64_t id, const std::string& title) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_,
                                 "INSERT INTO item_title_fts(rowid, title, squashed) "
                                 "VALUES (?1, ?2, ?3)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    const std::string sq = tn::squash(title);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_text(st, 2, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, sq.data(), static_cast<int>(sq.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    const std::string bi = tn::cjk_bigrams(title);
    ASSERT_EQ(
        sqlite3_prepare_v2(db_, "INSERT INTO item_title_bi(rowid, t) VALUES (?1, ?2)", -1, &st, nullptr),
        SQLITE_OK);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_text(st, 2, bi.data(), static_cast<int>(bi.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  // Runs MATCH and returns the row ids, failing the test on any SQL error.
  std::vector<int64_t> match(const char* table, const std::string& operand) {
    std::vector<int64_t> ids;
    sqlite3_stmt* st = nullptr;
    const std::string sql =
        std::string("SELECT rowid FROM ") + table + " WHERE " + table + " MATCH ?1 ORDER BY rowid";
    // EXPECT is used because a failing ASSERT returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, operand.data(), static_cast<int>(operand.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
    // A malformed operand is reported when the statement is stepped, not when it is prepared, so
    // rc holds the syntax error. The message must be read before the statement is finalized.
    EXPECT_EQ(rc, SQLITE_DONE) << table << " MATCH " << operand << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return ids;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(MatchAgainstFts, HostileQueriesNeverBreakTheStatement) {
  // Strings with a NUL inside need an explicit length, or they would be cut at the first NUL. The
  // literal after \x7f is split because the hex escape would otherwise swallow the letters c and
  // d.
  const std::vector<std::string> hostile = {
      "\"", "\"\"\"", "*", "NEAR(", "NEAR(a b, 3)", "title:x", "squashed:abc", "AND OR NOT", "%_\\", "a\"b",
      "(((", ")", "^x", "x + y", "- -", "{t} : x", "\"a\" \"b", "ा", "\xff\xfe", std::string(1, '\0') + "x",
      "a\"\"b", "'; DROP TABLE x; --", "合*", "\u0301\u0301\u0301", "a ा b", "ा ा",
      // Control characters inside a word: a NUL would end the quoted operand early.
      std::string("ab\0cd", 5), std::string("report\0", 7), std::string("合同\0发票", 13),
      "ab\x01\x1f\x7f"
      "cd",
      "tab\there", "abc\u0085def", std::string("\0\0\0", 3)};
  for (const auto& q : hostile) {
    // The row ids are ignored here, since match itself fails the test on an SQL error. A query
    // without an operand has nothing to run.
    if (auto e = tn::text_match_expr(q)) match("chunk_fts", *e);
    auto [operand, shorts] = tn::title_match_expr(q);
    if (operand) match("item_title_fts", *operand);
    if (auto s = tn::title_short_expr(shorts)) match("item_title_bi", *s);
  }
}

TEST_F(MatchAgainstFts, LookAlikeSyntaxIsSearchedLiterally) {
  // "NEAR(a" turns into the phrase "near a" and "b)" into a prefix, so only row 9 has both.
  EXPECT_EQ(match("chunk_fts", *tn::text_match_expr("NEAR(a b)")), (std::vector<int64_t>{9}));
  EXPECT_EQ(match("chunk_fts", *tn::text_match_expr("title:x")), (std::vector<int64_t>{7}));
  // No column filter: "title:x" is looked for as text, and found through its squashed form.
  EXPECT_EQ(match("item_title_fts", *tn::title_match_expr("title:x").first), (std::vector<int64_t>{7}));
  EXPECT_EQ(match("item_title_fts", *tn::title_match_expr("squashed:abc").first), (std::vector<int64_t>{}));
}

TEST_F(MatchAgainstFts, CjkRunsMatchLikeTheIndexedText) {
  // A four-character run is one phrase: the full stop between the pairs breaks it.
  EXPECT_EQ(match("chunk_fts", *tn::text_match_expr("付款合同")), (std::vector<int64_t>{2}));
  // Two characters: the pair token wherever it stands.
  EXPECT_EQ(match("chunk_fts", *tn::text_match_expr("合同")), (std::vector<int64_t>{2, 3, 4}));
  // Five or more: any one pair is enough.
  EXPECT_EQ(match("chunk_fts", *tn::text_match_expr("付款合同书")), (std::vector<int64_t>{2, 3, 4}));
  // A single character is a prefix of pair tokens: it does not find a run it only ends.
  EXPECT_EQ(match("chunk_fts", *tn::text_match_expr("同")), (std::vector<int64_t>{}));
  // 合 begins the token 合同, which all three rows contain, so the prefix search finds them.
  EXPECT_EQ(match("chunk_fts", *tn::text_match_expr("合")), (std::vector<int64_t>{2, 3, 4}));
}

}  // namespace
