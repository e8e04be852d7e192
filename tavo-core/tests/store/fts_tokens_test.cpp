/*
 * Checks that recorded tokens can take the place of FTS5's own tokenizing while a row is inserted.
 * chunk_fts_tokens records the tokens of a text, and a ReplayTokens object arms them for that text
 * as long as it is in scope, on a connection prepared by open_replaying. The first test arms
 * tokens that do not belong to the text, so that a search reveals which route an insert took. The
 * second writes the same rows through a replaying and a plain connection and compares the stored
 * index tables.
 */
#include "src/store/sqlite/fts_tokens.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store_test_support.hpp"
#include "tavo_core/store/textnorm.hpp"
#include "tavo_platform/expected.hpp"

namespace {

using namespace store_test;
using tavo_core::store::sqlite::detail::chunk_fts_tokens;
using tavo_core::store::sqlite::detail::FtsTokens;
using tavo_core::store::sqlite::detail::register_token_replay;
using tavo_core::store::sqlite::detail::ReplayTokens;

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
// contentless_delete=1 gives the docsize table the origin column that the comparison below reads.
constexpr const char* kChunkFts =
    "CREATE VIRTUAL TABLE chunk_fts USING fts5(text, content='', contentless_delete=1, "
    "tokenize='unicode61 remove_diacritics 2')";

// Runs one statement; its changes are not looked at.
void run(Connection& c, const std::string& sql, std::string_view text = {}) {
  // A null data pointer means that no argument was given. An empty string passed as text has a
  // non-null pointer and is still bound to ?1.
  if (text.data() == nullptr) {
    ok(c.exec(sql));
  } else {
    ASSERT_TRUE(c.execute(sql, text).has_value()) << sql;
  }
}

Connection open_replaying(const fs::path& p) {
  Connection c = unwrap(Connection::open(p, kFlags));
  ok(register_token_replay(c.handle()));
  return c;
}

// A table name cannot be a bound parameter, so it is pasted in, while the query is bound. The
// ordering lets results be compared with a plain list.
std::vector<std::int64_t> matches(Connection& c, const std::string& table, const std::string& query) {
  return unwrap(c.query_list<std::int64_t>(
      "SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?1 ORDER BY rowid", query));
}

// Armed tokens stand in for a document only when the text, the call and the arguments are the
// ones recorded: here the armed tokens are deliberately not the text's, to show which way each
// tokenization went.
TEST(FtsTokensTest, OnlyTheArmedDocumentOfTheChunkArgumentsIsReplayed) {
  TempDir dir;
  Connection c = open_replaying(dir / "r.db");
  ok(
      c.exec("CREATE VIRTUAL TABLE t USING fts5(text, tokenize='unicode61 remove_diacritics 2');"
             "CREATE VIRTUAL TABLE u USING fts5(text, tokenize='unicode61');"));
  FtsTokens fake;
  fake.bytes = "zzz";
  // The one armed token, "zzz", is not in the text: a hit for it means the row was replayed, a hit
  // for "hello" or "world" that it was tokenized.
  fake.tokens.push_back({0, 3, 0, 5, 0});
  const std::string armed = "hello world";
  {
    // Armed until the end of this block; the insert of row 5 relies on the replay being over.
    ReplayTokens replay(armed, fake);
    run(c, "INSERT INTO t(rowid, text) VALUES (1, ?1)", armed);
    // Same length as the armed text, so comparing lengths would not be enough to tell them apart.
    run(c, "INSERT INTO t(rowid, text) VALUES (2, 'hello worle')");  // one byte differs
    run(c, "INSERT INTO t(rowid, text) VALUES (3, 'hello worl')");   // a prefix
    run(c, "INSERT INTO u(rowid, text) VALUES (4, ?1)", armed);      // other arguments
    EXPECT_EQ(matches(c, "t", "zzz"), (std::vector<std::int64_t>{1}));
    // Queries are tokenized as before, even for the armed text.
    EXPECT_EQ(matches(c, "t", "hello"), (std::vector<std::int64_t>{2, 3}));
    // The query needs both words. Row 1 holds just "zzz" and rows 2 and 3 lack "world", so nothing
    // matches; a replayed query would have found row 1.
    EXPECT_EQ(matches(c, "t", armed), (std::vector<std::int64_t>{}));
    EXPECT_EQ(matches(c, "u", armed), (std::vector<std::int64_t>{4}));
  }
  run(c, "INSERT INTO t(rowid, text) VALUES (5, ?1)", armed);  // disarmed
  EXPECT_EQ(matches(c, "t", "world"), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(matches(c, "t", "zzz"), (std::vector<std::int64_t>{1}));
}

// Rows written with recorded tokens make the very bytes SQLite's own tokenizing makes: segments,
// their index and the row sizes.
TEST(FtsTokensTest, ReplayedRowsStoreTheSameIndexAsTokenizedOnes) {
  const std::vector<std::string> texts{
      "The Quick brown fox, jumps; over the LAZY dog 42 times",
      "naïve Ångström café résumé — Straße ﬁle",
      tavo_core::store::textnorm::cjk_bigrams("合同条款第3版 Report 东京タワー 한국어 テスト"),
      "e\xcc\x81 \xcc\x81 a\xcc\x8a\xcc\x81b",  // combining marks, one standing alone
      "",
      " \t\n.,;!? ",
      "x",
  };
  TempDir dir;
  Connection replayed = open_replaying(dir / "a.db");
  // Opened without the registration, so this side shows what SQLite's own tokenizer stores.
  Connection tokenized = unwrap(Connection::open(dir / "b.db", kFlags));
  for (Connection* c : {&replayed, &tokenized}) ok(c->exec(kChunkFts));
  std::vector<FtsTokens> recorded;
  for (const std::string& text : texts) {
    auto tokens = chunk_fts_tokens(text);
    ASSERT_TRUE(tokens.has_value()) << text;
    recorded.push_back(std::move(*tokens));
  }
  // Both "The" and "the" count, and so does "42"; the punctuation adds no token.
  EXPECT_EQ(recorded[0].tokens.size(), 11u);
  // Two transactions: two segments.
  for (int round = 0; round < 2; ++round) {
    ok(replayed.immediate_transaction([&](Connection& c) -> std::expected<void, StoreError> {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        ReplayTokens replay(texts[i], recorded[i]);
        // Row ids are 0 to 6 in the first round and 100 to 106 in the second, so the rounds never
        // collide.
        TAVO_TRY(c.execute("INSERT INTO chunk_fts(rowid, text) VALUES (?1, ?2)",
                           static_cast<std::int64_t>(round * 100 + i), std::string_view(texts[i])));
      }
      return {};
    }));
    ok(tokenized.immediate_transaction([&](Connection& c) -> std::expected<void, StoreError> {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        TAVO_TRY(c.execute("INSERT INTO chunk_fts(rowid, text) VALUES (?1, ?2)",
                           static_cast<std::int64_t>(round * 100 + i), std::string_view(texts[i])));
      }
      return {};
    }));
  }
  // hex makes the blobs comparable as text, and the sorted subqueries give both databases the same
  // order of concatenation.
  for (const char* sql : {
           "SELECT group_concat(id || ':' || hex(block), ' ') FROM (SELECT * FROM chunk_fts_data ORDER BY "
           "id)",
           "SELECT group_concat(segid || ':' || hex(term) || ':' || pgno, ' ') FROM "
           "(SELECT * FROM chunk_fts_idx ORDER BY segid, term)",
           "SELECT group_concat(id || ':' || hex(sz) || ':' || origin, ' ') FROM "
           "(SELECT * FROM chunk_fts_docsize ORDER BY id)",
       }) {
    const auto mine = unwrap(replayed.query_value<std::string>(sql));
    // Two empty results would compare equal, so an empty one must fail here.
    EXPECT_FALSE(mine.empty()) << sql;
    EXPECT_EQ(mine, unwrap(tokenized.query_value<std::string>(sql))) << sql;
  }
}

}  // namespace
