// The connection wrappers: the statement cache, binding and reading values, and the immediate
// transaction helper that every write goes through.
#include <sqlite3.h>

#include <stdexcept>

#include "src/store/sqlite/page_cache.hpp"
#include "store_test_support.hpp"

namespace {

using namespace store_test;
using tavo_core::store::sqlite::Blob;
using tavo_core::store::sqlite::kStatementCacheCapacity;

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

class ConnectionTest : public ::testing::Test {
 protected:
  TempDir dir;
  Connection c = unwrap(Connection::open(dir / "c.db", kFlags));
};

TEST_F(ConnectionTest, CachedStatementsAreReusedResetAndBounded) {
  sqlite3_stmt* first = nullptr;
  {
    auto st = unwrap(c.cached("SELECT ?1"));
    first = st.handle();
    ok(st.bind_all(std::int64_t{41}));
    ASSERT_TRUE(unwrap(st.step()));
    EXPECT_EQ(st.int64(0), 41);
    // Dropped mid-result: it must come back reset, with its binding cleared.
  }
  EXPECT_EQ(c.cached_statement_count(), 1u);
  {
    auto st = unwrap(c.cached("SELECT ?1"));
    EXPECT_EQ(st.handle(), first);
    EXPECT_EQ(c.cached_statement_count(), 0u);  // in use, not idle
    ASSERT_TRUE(unwrap(st.step()));
    EXPECT_TRUE(st.is_null(0));
  }

  // The same text twice at once: two statements; only one place in the cache afterwards.
  {
    auto a = unwrap(c.cached("SELECT 2"));
    auto b = unwrap(c.cached("SELECT 2"));
    EXPECT_NE(a.handle(), b.handle());
  }
  EXPECT_EQ(c.cached_statement_count(), 2u);

  // Twenty distinct texts: the 16 most recent stay prepared, the rest are finalised.
  std::vector<sqlite3_stmt*> handles;
  for (int i = 0; i < 20; ++i) {
    auto st = unwrap(c.cached("SELECT " + std::to_string(100 + i)));
    handles.push_back(st.handle());
  }
  EXPECT_EQ(c.cached_statement_count(), kStatementCacheCapacity);
  EXPECT_EQ(c.prepared_statement_count(), kStatementCacheCapacity);
  EXPECT_EQ(unwrap(c.cached("SELECT 119")).handle(), handles[19]);
  EXPECT_EQ(unwrap(c.cached("SELECT 104")).handle(), handles[4]);

  // Statements prepared per call never enter the cache.
  { auto st = unwrap(c.prepare("SELECT 'once'")); }
  EXPECT_EQ(c.prepared_statement_count(), kStatementCacheCapacity);
}

TEST_F(ConnectionTest, OneStatementOnly) {
  EXPECT_TRUE(c.cached("SELECT 1;  -- trailing comment\n").has_value());
  for (const char* sql : {"SELECT 1; SELECT 2", "SELECT 1; DROP TABLE x", "", "  -- only a comment"}) {
    auto st = c.cached(sql);
    ASSERT_FALSE(st.has_value()) << sql;
    EXPECT_TRUE(st.error().is<StoreError::Sqlite>());
  }
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();
}

TEST_F(ConnectionTest, ValuesRoundTripWithTheirTypes) {
  ok(c.exec("CREATE TABLE v (i, r, t, b, n)"));
  const std::string with_nul("a\0b", 3);
  const std::vector<std::uint8_t> bytes{0, 1, 255};
  ASSERT_EQ(unwrap(c.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)", std::int64_t{-1} << 40, 2.5,
                             with_nul, Blob{bytes}, std::optional<std::int64_t>{})),
            1);
  ASSERT_TRUE(
      c.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)", 7, 1.0f, "x", Blob{}, std::optional<int>{3}));
  auto st = unwrap(c.prepare("SELECT i, r, t, b, n, typeof(b) FROM v ORDER BY rowid"));
  ASSERT_TRUE(unwrap(st.step()));
  EXPECT_EQ(st.get<std::int64_t>(0), std::int64_t{-1} << 40);
  EXPECT_EQ(st.get<double>(1), 2.5);
  EXPECT_EQ(st.get<std::string>(2), with_nul);
  EXPECT_EQ(st.get<std::vector<std::uint8_t>>(3), bytes);
  EXPECT_EQ(st.get<std::optional<std::int64_t>>(4), std::nullopt);
  ASSERT_TRUE(unwrap(st.step()));
  EXPECT_EQ(st.get<std::string>(5), "blob");  // an empty blob is a blob, not NULL
  EXPECT_EQ(st.get<std::optional<int>>(4), 3);
  EXPECT_FALSE(unwrap(st.step()));

  EXPECT_EQ(unwrap(c.query_optional<std::int64_t>("SELECT i FROM v WHERE i = ?1", 12345)), std::nullopt);
  EXPECT_FALSE(c.query_value<std::int64_t>("SELECT i FROM v WHERE i = ?1", 12345).has_value());
  auto range = c.execute("SELECT ?1", 1, 2);  // one parameter, two values
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().as<StoreError::Sqlite>()->code & 0xFF, SQLITE_RANGE);
}

TEST_F(ConnectionTest, ImmediateTransactionCommitsOrLeavesNothing) {
  ok(
      c.exec("PRAGMA foreign_keys = ON;"
             "CREATE TABLE p (id INTEGER PRIMARY KEY);"
             "CREATE TABLE k (p_id INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  auto count = [&] {
    return unwrap(c.query_value<std::int64_t>("SELECT (SELECT count(*) FROM p) + (SELECT count(*) FROM k)"));
  };

  auto committed =
      c.immediate_transaction([](Connection& t) { return t.execute("INSERT INTO p VALUES (1)"); });
  ASSERT_EQ(unwrap(std::move(committed)), 1);
  EXPECT_EQ(count(), 1);

  // The operation fails after a first change: the change goes too.
  auto failed = c.immediate_transaction([](Connection& t) -> std::expected<int, StoreError> {
    if (!t.execute("INSERT INTO p VALUES (2)")) return std::unexpected(StoreError::json("unexpected"));
    return std::unexpected(StoreError::not_found("thing"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "not found: thing");
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(c.in_transaction());

  // The COMMIT itself fails (deferred foreign key): rolled back, error returned.
  auto commit_fails =
      c.immediate_transaction([](Connection& t) { return t.execute("INSERT INTO k VALUES (99)"); });
  ASSERT_FALSE(commit_fails.has_value());
  EXPECT_NE(commit_fails.error().message().find("FOREIGN KEY"), std::string::npos)
      << commit_fails.error().message();
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(), 1);

  // An exception: rolled back and passed on.
  EXPECT_THROW(c.immediate_transaction([](Connection& t) -> std::expected<void, StoreError> {
    (void)t.execute("INSERT INTO p VALUES (3)");
    throw std::runtime_error("fault");
  }),
               std::runtime_error);
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(), 1);
}

// Inserts in scattered key order split and balance b-tree pages over and over; a balance swaps
// pages through a number that the process's page cache keeps under another key (page_cache.hpp).
// With a cache much smaller than the database, pages also leave the cache and come back.
TEST_F(ConnectionTest, PagesKeepTheirContentsThroughBalances) {
  EXPECT_TRUE(tavo_core::store::sqlite::page_cache_installed());
  ok(c.exec("PRAGMA cache_size = 50; CREATE TABLE t(k INTEGER, v TEXT); CREATE INDEX t_k ON t(k, v);"));
  std::int64_t sum = 0;
  for (std::int64_t tx = 0; tx < 20; ++tx) {
    ok(c.exec("BEGIN"));
    for (std::int64_t i = 0; i < 400; ++i) {
      const std::int64_t k = (tx * 400 + i) * 2654435761 % 1000003;
      sum += k;
      EXPECT_EQ(unwrap(c.execute("INSERT INTO t VALUES (?1, ?2)", k,
                                 std::string(100 + k % 200, 'a' + static_cast<char>(k % 26)))),
                1);
    }
    ok(c.exec("COMMIT"));
  }
  EXPECT_EQ(unwrap(c.query_value<std::string>("PRAGMA integrity_check")), "ok");
  EXPECT_EQ(unwrap(c.query_value<std::int64_t>("SELECT count(*) FROM t INDEXED BY t_k WHERE k >= 0")), 8000);
  EXPECT_EQ(unwrap(c.query_value<std::int64_t>("SELECT sum(k) FROM t")), sum);
  EXPECT_EQ(
      unwrap(c.query_value<std::int64_t>(
          "SELECT count(*) FROM t WHERE length(v) != 100 + k % 200 OR substr(v, 1, 1) != char(97 + k % 26)")),
      0);
}

// Each log frame reaches the file in one write (wal_writes.hpp): after every commit, the files as
// they lie on disk, copied while the connection stays open and never checkpointed, hold every
// committed row.
TEST_F(ConnectionTest, CommittedFramesAreInTheLogFileAtOnce) {
  ok(c.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(k INTEGER, v TEXT);"));
  for (std::int64_t tx = 1; tx <= 3; ++tx) {
    ok(c.exec("BEGIN"));
    for (std::int64_t i = 0; i < 300; ++i) {
      EXPECT_EQ(unwrap(c.execute("INSERT INTO t VALUES (?1, ?2)", tx * 1000 + i, std::string(500, 'x'))), 1);
    }
    ok(c.exec("COMMIT"));
    const auto copy = dir / ("copy" + std::to_string(tx));
    std::filesystem::create_directories(copy);
    std::filesystem::copy_file(dir / "c.db", copy / "c.db");
    std::filesystem::copy_file(dir / "c.db-wal", copy / "c.db-wal");
    Connection reopened = unwrap(Connection::open(copy / "c.db", kFlags));
    EXPECT_EQ(unwrap(reopened.query_value<std::int64_t>("SELECT count(*) FROM t")), tx * 300);
    EXPECT_EQ(unwrap(reopened.query_value<std::string>("PRAGMA integrity_check")), "ok");
  }
}

TEST(ConnectionOpen, NulInPathAndMissingFileAreSqliteErrors) {
  TempDir dir;
  auto nul = Connection::open(fs::path(std::string("a\0b", 3)), kFlags);
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().is<StoreError::Sqlite>());
  auto missing = Connection::open(dir / "none.db", SQLITE_OPEN_READONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<StoreError::Sqlite>());
}

}  // namespace
