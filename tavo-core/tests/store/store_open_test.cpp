// Opening the store (files, modes, pragmas), the reader pool, the writer and maintenance
// disciplines, the SQL functions and the switch to write-ahead logging.
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "src/store/sqlite/functions.hpp"
#include "store_test_support.hpp"

namespace {

using namespace store_test;
namespace sq = tavo_core::store::sqlite;

constexpr int kRawFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

std::string pragma(const SqliteStore& s, const std::string& name) {
  return writer_value<std::string>(s, "PRAGMA " + name);
}

TEST(StoreOpen, NewPathUnderMissingFoldersIsOwnerOnly) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path p = dir / "a/b/c/tavo.db";
  const mode_t old_mask = ::umask(0);  // even with no umask nothing is created wider than owner-only
  auto opened = SqliteStore::open(p);
  ::umask(old_mask);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  SqliteStore& s = *opened;
  EXPECT_EQ(pragma(s, "auto_vacuum"), "2");  // incremental
  EXPECT_EQ(pragma(s, "journal_mode"), "wal");
  EXPECT_EQ(pragma(s, "synchronous"), "1");
  EXPECT_EQ(pragma(s, "foreign_keys"), "1");
  EXPECT_EQ(pragma(s, "cache_size"), "-65536");
  EXPECT_EQ(pragma(s, "temp_store"), "2");
  EXPECT_EQ(pragma(s, "journal_size_limit"), "67108864");
  EXPECT_EQ(pragma(s, "busy_timeout"), "5000");
  writer_exec(s, "INSERT INTO source(kind, root) VALUES ('fs', '/x')");  // so -wal and -shm exist

  EXPECT_EQ(mode_of(dir.path()), 0755u);  // existing folders are left alone
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / d), 0700u) << d;
  for (const char* f : {"tavo.db", "tavo.db-wal", "tavo.db-shm"})
    EXPECT_EQ(mode_of(dir / "a/b/c" / f), 0600u) << f;
  EXPECT_EQ(s.path(), p);
  // The processors this process may run on.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  EXPECT_EQ(s.max_readers(), static_cast<std::size_t>(CPU_COUNT(&cpus)));
}

// The mode is tightened before SQLite opens the file: the -wal and -shm files it creates then
// copy 0600, not the old 0644.
TEST(StoreOpen, ExistingDatabaseIsMadeOwnerOnlyBeforeItIsOpened) {
  TempDir dir;
  const fs::path p = dir / "tavo.db";
  { SqliteStore s = open_store(p); }
  ASSERT_FALSE(fs::exists(p.string() + "-wal"));
  ::chmod(p.c_str(), 0644);
  SqliteStore s = open_store(p);
  writer_exec(s, "INSERT INTO source(kind, root) VALUES ('fs', '/x')");
  ASSERT_TRUE(
      s.read([](Connection& c) { return c.query_value<std::int64_t>("SELECT count(*) FROM source"); }));
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(mode_of(p.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(p.string() + "-shm"), 0600u);
}

TEST(StoreOpen, LeftoverLogFilesAreTightenedToo) {
  TempDir dir;
  const fs::path p = dir / "tavo.db";
  {
    SqliteStore s = open_store(p);
    writer_exec(s, "INSERT INTO source(kind, root) VALUES ('fs', '/x')");
    // Simulate files left by a run that crashed with looser modes.
    ::chmod((p.string() + "-wal").c_str(), 0644);
    ::chmod((p.string() + "-shm").c_str(), 0644);
    SqliteStore again = open_store(p);
    EXPECT_EQ(mode_of(p.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(p.string() + "-shm"), 0600u);
  }
}

TEST(StoreOpen, ExistingDatabaseKeepsItsAutoVacuumMode) {
  TempDir dir;
  const fs::path p = dir / "old.db";
  {
    sq::register_extensions();
    Connection c = unwrap(Connection::open(p, kRawFlags));
    ok(c.exec("CREATE TABLE unrelated (x)"));
  }
  SqliteStore s = open_store(p);
  EXPECT_EQ(pragma(s, "auto_vacuum"), "0");
  EXPECT_EQ(pragma(s, "journal_mode"), "wal");
}

TEST(StoreOpen, FailuresAreErrorValues) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  auto under_file = SqliteStore::open(dir / "file/sub/tavo.db");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_TRUE(under_file.error().is<StoreError::Io>()) << under_file.error().message();

  { std::ofstream(dir / "garbage.db") << std::string(8192, 'g'); }
  auto garbage = SqliteStore::open(dir / "garbage.db");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().is<StoreError::Sqlite>()) << garbage.error().message();
}

TEST(StoreRead, ConcurrentReadersGetTheirOwnConnectionsAndArePooled) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  EXPECT_EQ(s.idle_readers(), 0u);

  // max_readers + 1 reads at once: each on its own connection; afterwards the pool keeps
  // max_readers of them and closes the last one returned.
  const std::size_t n = s.max_readers() + 1;
  std::latch all_inside(static_cast<std::ptrdiff_t>(n));
  std::mutex m;
  std::set<sqlite3*> handles;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      auto r = s.read([&](Connection& c) -> std::expected<std::int64_t, StoreError> {
        {
          std::lock_guard lock(m);
          handles.insert(c.handle());
        }
        all_inside.arrive_and_wait();
        return c.query_value<std::int64_t>("SELECT count(*) FROM item");
      });
      EXPECT_TRUE(r.has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(handles.size(), n);
  EXPECT_EQ(s.idle_readers(), s.max_readers());

  // Last in, first out; and a failed read still gives its connection back.
  sqlite3* last = nullptr;
  ASSERT_TRUE(s.read([&](Connection& c) -> std::expected<int, StoreError> {
    last = c.handle();
    return 0;
  }));
  auto failed = s.read([&](Connection& c) -> std::expected<int, StoreError> {
    EXPECT_EQ(c.handle(), last);
    auto r = c.query_value<std::int64_t>("SELECT * FROM no_such_table");
    if (!r) return std::unexpected(r.error());
    return 1;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("no such table"), std::string::npos);
  EXPECT_EQ(s.idle_readers(), s.max_readers());

  // Readers are read-only.
  auto write_attempt = s.read([](Connection& c) { return c.execute("INSERT INTO meta VALUES ('x', 'y')"); });
  ASSERT_FALSE(write_attempt.has_value());
  EXPECT_EQ(write_attempt.error().as<StoreError::Sqlite>()->code & 0xFF, SQLITE_READONLY);

  // A read that throws loses its connection (closed, not pooled); the pool keeps working.
  EXPECT_THROW(
      s.read([](Connection&) -> std::expected<int, StoreError> { throw std::runtime_error("fault"); }),
      std::runtime_error);
  EXPECT_EQ(s.idle_readers(), s.max_readers() - 1);
  EXPECT_TRUE(s.read([](Connection& c) { return c.query_value<std::int64_t>("SELECT 1"); }).has_value());
}

TEST(StoreRead, ReadersSeeCommittedWritesOnly) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  auto count = [&] {
    return unwrap(
        s.read([](Connection& c) { return c.query_value<std::int64_t>("SELECT count(*) FROM source"); }));
  };
  EXPECT_EQ(count(), 0);
  auto r = s.write([&](Connection& c) -> std::expected<void, StoreError> {
    if (auto x = c.execute("INSERT INTO source(kind, root) VALUES ('fs', '/a')"); !x)
      return std::unexpected(x.error());
    EXPECT_EQ(count(), 0);  // a reader runs beside the open write and does not see it yet
    return {};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(count(), 1);
}

TEST(StoreWrite, FailureRollsBackAndFaultPoisonsTheWriter) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  auto failed = s.write([](Connection& c) -> std::expected<void, StoreError> {
    if (auto x = c.execute("INSERT INTO source(kind, root) VALUES ('fs', '/a')"); !x)
      return std::unexpected(x.error());
    auto dup = c.execute("INSERT INTO source(kind, root) VALUES ('fs', '/a')");
    if (!dup) return std::unexpected(dup.error());
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("UNIQUE"), std::string::npos) << failed.error().message();
  EXPECT_EQ(writer_value<std::int64_t>(s, "SELECT count(*) FROM source"), 0);

  // Foreign keys are enforced on the writer.
  auto orphan = s.write([](Connection& c) {
    return c.execute(
        "INSERT INTO item(source_id, uri, title, kind, modified_at) VALUES (42, 'u', 't', 'txt', 1)");
  });
  ASSERT_FALSE(orphan.has_value());
  EXPECT_NE(orphan.error().message().find("FOREIGN KEY"), std::string::npos);

  EXPECT_THROW(s.write([](Connection& c) -> std::expected<void, StoreError> {
    (void)c.execute("INSERT INTO source(kind, root) VALUES ('fs', '/b')");
    throw std::runtime_error("fault");
  }),
               std::runtime_error);
  try {
    (void)s.write([](Connection& c) { return c.exec("SELECT 1"); });
    ADD_FAILURE() << "a poisoned writer must not run";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "writer poisoned");
  }
  EXPECT_THROW((void)s.maintain([](Connection& c) { return c.exec("SELECT 1"); }), std::logic_error);
  // The faulted transaction was rolled back; reads still work.
  EXPECT_EQ(unwrap(s.read(
                [](Connection& c) { return c.query_value<std::int64_t>("SELECT count(*) FROM source"); })),
            0);
}

TEST(StoreMaintain, RunsOutsideATransactionWithTemporaryFilesOnDisk) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  auto inside = s.maintain([](Connection& c) -> std::expected<std::string, StoreError> {
    if (c.in_transaction()) return std::unexpected(StoreError::not_found("no transaction expected"));
    auto vacuum = c.exec("VACUUM");  // cannot run inside a transaction
    if (!vacuum) return std::unexpected(vacuum.error());
    return c.query_value<std::string>("PRAGMA temp_store");
  });
  ASSERT_TRUE(inside.has_value()) << inside.error().message();
  EXPECT_EQ(*inside, "1");                  // FILE while maintenance runs
  EXPECT_EQ(pragma(s, "temp_store"), "2");  // MEMORY again for normal work
}

TEST(StoreBits, MapIsGuardedAndFaultsPoisonIt) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  s.with_bit_indexes([](sq::BitIndexMap& m) { m.emplace("model", tavo_core::store::bitindex::BitIndex(1)); });
  EXPECT_EQ(s.with_bit_indexes([](sq::BitIndexMap& m) { return m.size(); }), 1u);
  EXPECT_THROW(s.with_bit_indexes([](sq::BitIndexMap&) { throw std::runtime_error("fault"); }),
               std::runtime_error);
  EXPECT_THROW(s.with_bit_indexes([](sq::BitIndexMap& m) { return m.size(); }), std::logic_error);
}

TEST(SqlFunctions, OnWriterReadersAndPlainConnections) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  struct Case {
    const char* sql;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"tavo_squash(NULL)", std::nullopt},
      {"tavo_cjk_bigrams(NULL)", std::nullopt},
      {"tavo_squash(42)", "42"},
      {"tavo_cjk_bigrams(-7)", "-7"},
      {"tavo_squash(1.5)", "15"},
      {"tavo_squash('Annual_Report-2024.PDF')", "annualreport2024pdf"},
      {"tavo_cjk_bigrams('付款合同')", " 付款 款合 合同  "},
      // Ill-formed UTF-8: each bad subsequence reads as one U+FFFD, which squash drops (not a
      // letter) and cjk_bigrams copies, ending the CJK run.
      {"tavo_squash(CAST(x'41FF42' AS TEXT))", "ab"},
      {"tavo_cjk_bigrams(CAST(x'41FF42' AS TEXT))",
       "A\xEF\xBF\xBD"
       "B"},
      {"tavo_cjk_bigrams(CAST(x'E59088E590E59088E5908C' AS TEXT))", " 合 \xEF\xBF\xBD 合同  "},
      {"tavo_cjk_bigrams(CAST(x'EDA080' AS TEXT))", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  auto check = [&](Connection& c, const char* where) {
    for (const Case& k : cases) {
      auto st = unwrap(c.prepare(std::string("SELECT ") + k.sql + ", typeof(" + k.sql + ")"));
      ASSERT_TRUE(unwrap(st.step()));
      if (!k.want) {
        EXPECT_TRUE(st.is_null(0)) << where << ": " << k.sql;
      } else {
        EXPECT_EQ(st.text(0), *k.want) << where << ": " << k.sql;
        EXPECT_EQ(st.text(1), "text") << where << ": " << k.sql;
      }
    }
    auto arity = c.prepare("SELECT tavo_squash('a', 'b')");
    EXPECT_FALSE(arity.has_value()) << where;
  };
  ok(s.write([&](Connection& c) -> std::expected<void, StoreError> {
    check(c, "writer");
    return {};
  }));
  ok(s.read([&](Connection& c) -> std::expected<void, StoreError> {
    check(c, "reader");
    return {};
  }));
  Connection plain = unwrap(Connection::open(dir / "plain.db", kRawFlags));
  check(plain, "plain connection");

  // Deterministic, so usable in indexes and partial-index expressions.
  ok(plain.exec("CREATE TABLE t (x TEXT); CREATE INDEX t_sq ON t(tavo_squash(x));"));

  ASSERT_EQ(sq::vector_extension_error(), std::nullopt) << *sq::vector_extension_error();
  EXPECT_EQ(unwrap(plain.query_value<double>("SELECT vec_distance_cosine('[1.0, 0.0]', '[0.0, 1.0]')")), 1.0);
}

// Another connection holds the write lock of a database in rollback mode, so switching to
// write-ahead logging is busy; it is retried every 20 ms until the patience runs out.
TEST(EnableWal, BusyIsRetriedUntilThePatienceRunsOut) {
  TempDir dir;
  const fs::path p = dir / "busy.db";
  sq::register_extensions();
  Connection holder = unwrap(Connection::open(p, kRawFlags));
  ok(holder.exec("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));
  Connection opener = unwrap(Connection::open(p, kRawFlags));
  ok(opener.exec("PRAGMA busy_timeout = 0;"));

  const auto start = std::chrono::steady_clock::now();
  auto busy = sq::enable_wal(opener, std::chrono::milliseconds(150));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().as<StoreError::Sqlite>()->code & 0xFF, SQLITE_BUSY);
  EXPECT_GE(waited, std::chrono::milliseconds(150));

  // Released while the opener is retrying: the switch succeeds.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ok(holder.exec("COMMIT;"));
  });
  auto switched = sq::enable_wal(opener, std::chrono::seconds(5));
  release.join();
  ASSERT_TRUE(switched.has_value()) << switched.error().message();
  EXPECT_EQ(unwrap(opener.query_value<std::string>("PRAGMA journal_mode")), "wal");
}

}  // namespace
