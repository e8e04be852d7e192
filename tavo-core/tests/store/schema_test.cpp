// The schema: what a new database holds, how every older version converges on it, how the
// stored version is read, and how the triggers and cascades behave.
//
// The golden dump tests/fixtures/schema_v11.txt lists every object of sqlite_master after opening
// a new database. Regenerate it with TAVO_UPDATE_GOLDEN=1 (then read it against the schema
// description before committing it).
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "src/store/migrations.hpp"
#include "src/store/sqlite/functions.hpp"
#include "store_test_support.hpp"

namespace {

using namespace store_test;
namespace sq = tavo_core::store::sqlite;
namespace migrations = tavo_core::store::migrations;

// NOMUTEX leaves out SQLite's per-connection lock, so a raw connection must never be used by two
// threads at once. CREATE lets the same helper start a new file or reopen an old one.
constexpr int kRawFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Without TAVO_SOURCE_DIR the path is relative to the working directory, so the tests must then
// run from the folder that holds tavo-core.
fs::path golden_path() {
  const char* src = std::getenv("TAVO_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tavo-core/tests/fixtures/schema_v11.txt";
}

// Binary mode keeps the bytes exact, which the before-and-after comparisons of database files rely
// on. A file that cannot be opened gives an empty string, so a missing golden dump shows up as a
// mismatch, not as an error of its own.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The dump is taken through the store's own read call, so it shows the schema as the store sees it
// after its migrations, not as a separate connection would.
std::string dump_of(const SqliteStore& s) {
  return unwrap(
      s.read([](Connection& c) -> std::expected<std::string, StoreError> { return schema_dump(c); }));
}

// A raw connection with the SQL functions, as an older program would have had.
Connection raw(const fs::path& p) {
  sq::register_extensions();
  return unwrap(Connection::open(p, kRawFlags));
}

// A database left by a program of schema version `k`, holding one source, one item and one
// chunk written the way that version wrote them.
void build_version(const fs::path& p, std::uint32_t k) {
  // The connection is local to this helper, so it is gone before the caller opens the same file
  // through the store.
  Connection c = raw(p);
  // SQLite can turn auto_vacuum on without a VACUUM only while the database has no tables, so this
  // must run before the first migration.
  ok(c.exec("PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL;"));
  // A fatal assertion in a helper leaves only the helper. The calling test goes on and fails
  // later, on the dump or on the missing rows.
  ASSERT_EQ(unwrap(migrations::apply_up_to(c, k)), k);
  // Version 0 is a file without any table, so there is nothing to insert into. The convergence
  // test skips its row checks for the same k.
  if (k == 0) return;
  // These inserts run for every k from 1 up, so they may name only columns that version 1 already
  // has; later columns take their defaults. Parents come before children: source before item,
  // content before chunk. The ids 7 and 9 are fixed because the convergence test looks the rows up
  // by them.
  ok(
      c.exec("INSERT INTO source(id, kind, root) VALUES (1, 'fs', '/r');"
             "INSERT INTO item(id, source_id, uri, title, kind, modified_at) "
             "VALUES (7, 1, 'file:///r/a.pdf', '付款合同 Report.pdf', 'pdf', 1);"
             "INSERT INTO content(hash, mime, extracted_at) VALUES (x'01', 'application/pdf', 1);"
             "INSERT INTO chunk(id, content_hash, seq, text, token_count) VALUES (9, x'01', 0, '合同 "
             "contract', 2);"));
}

TEST(Schema, NewDatabaseMatchesTheGoldenDump) {
  TempDir dir;
  // The capture must exist before the store is opened, since the migrations log their lines during
  // the open.
  LogCapture logs;
  SqliteStore s = open_store(dir / "tavo.db");
  const std::string dump = dump_of(s);
  if (std::getenv("TAVO_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is closed at the end of this statement, so the comparison below reads
    // what was just written. In an update run the dump check therefore passes whatever the schema
    // is; only the version and the log lines are still tested.
    std::ofstream(golden_path(), std::ios::binary) << dump;
  }
  EXPECT_EQ(dump, read_file(golden_path()));
  EXPECT_EQ(writer_value<std::string>(s, "SELECT value FROM meta WHERE key = 'schema_version'"), "11");

  std::vector<std::string> applied = logs.lines_starting("applied migration");
  // This is an assertion and not an expectation because the loop indexes the vector. The line of
  // version v must sit at v - 1, version 1 at 0 and version 11 at 10, which also proves that the
  // steps ran in order without gaps.
  ASSERT_EQ(applied.size(), 11u);
  for (const auto& m : migrations::all()) {
    EXPECT_EQ(applied[m.version - 1],
              "applied migration version=" + std::to_string(m.version) + " name=" + std::string(m.name));
  }
}

TEST(Schema, EveryOlderVersionConvergesAndKeepsItsRows) {
  TempDir dir;
  const std::string golden = read_file(golden_path());
  // The loop stops below the supported version: k runs from 0 to 10, and each k gets a file of its
  // own, so one failing start does not disturb the next.
  for (std::uint32_t k = 0; k < migrations::kSupportedVersion; ++k) {
    SCOPED_TRACE("from version " + std::to_string(k));
    const fs::path p = dir / ("v" + std::to_string(k) + ".db");
    build_version(p, k);
    // Created after build_version, so that only the steps run by the store's open are counted. For
    // k = 9 that is 11 - 9 = 2 lines, for versions 10 and 11.
    LogCapture logs;
    SqliteStore s = open_store(p);
    EXPECT_EQ(dump_of(s), golden);
    EXPECT_EQ(logs.lines_starting("applied migration").size(), migrations::kSupportedVersion - k);
    if (k == 0) continue;
    // The title tables were refilled or kept in step whatever version wrote the item.
    EXPECT_EQ(
        writer_value<std::int64_t>(s, "SELECT rowid FROM item_title_fts WHERE item_title_fts MATCH 'Report'"),
        7);
    EXPECT_EQ(writer_value<std::int64_t>(s, "SELECT rowid FROM item_title_fts WHERE squashed MATCH 'report'"),
              7);
    EXPECT_EQ(
        writer_value<std::int64_t>(s, "SELECT rowid FROM item_title_bi WHERE item_title_bi MATCH '合同'"), 7);
    // Chunks are indexed by trigger or refill up to version 9; from 10 on the code writes them.
    const auto found =
        writer_value<std::int64_t>(s, "SELECT count(*) FROM chunk_fts WHERE chunk_fts MATCH '合同'");
    // With k = 10 the chunk was inserted by plain SQL, with no trigger left to index it, and the
    // step to 11 does not refill the table. So 0 is right there, while k = 9 still gives 1.
    EXPECT_EQ(found, k < 10 ? 1 : 0);
    // Migrating does not pack existing chunks; a row from an older version keeps its text in place
    // and is marked 0.
    EXPECT_EQ(writer_value<std::int64_t>(s, "SELECT packed FROM chunk WHERE id = 9"), 0);
  }
}

// A version is one optional plus sign followed by ASCII digits up to the end of the text, and it
// must fit 32 bits. Any other text reads as 0, the same answer as for a missing table or key, so
// the caller cannot tell the two apart.
TEST(Schema, VersionTextIsReadStrictly) {
  TempDir dir;
  Connection c = raw(dir / "v.db");
  EXPECT_EQ(unwrap(migrations::current_version(c)), 0u);  // no meta table
  ok(c.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
  EXPECT_EQ(unwrap(migrations::current_version(c)), 0u);  // no key
  // The largest accepted value is 4294967295, which is 2^32 - 1; one more gives 0 instead of
  // wrapping round. Leading zeros are allowed, but spaces on either side, a second sign, a hex
  // prefix and full-width digits are not.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"7", 7},          {"+7", 7},   {" 7", 0},  {"7a", 0},   {"7 ", 0},
      {"-7", 0},         {"", 0},     {"+", 0},   {"++7", 0},  {"4294967295", 4294967295u},
      {"4294967296", 0}, {"0x10", 0}, {"007", 7}, {"１２", 0},
  };
  for (const auto& [text, want] : cases) {
    // The key is the primary key, so each case replaces the one before. The write is asserted
    // because after a failed one the next line would read the previous case's text.
    ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO meta(key, value) VALUES ('schema_version', ?1)", text));
    EXPECT_EQ(unwrap(migrations::current_version(c)), want) << "'" << text << "'";
  }
  // This stores the byte of the digit 7 as a blob. TEXT affinity does not convert blobs, so the
  // value keeps its type, and reading it is an error, not version 7 or 0.
  ok(c.exec("UPDATE meta SET value = x'37' WHERE key = 'schema_version'"));
  auto blob = migrations::current_version(c);
  ASSERT_FALSE(blob.has_value());
  EXPECT_TRUE(blob.error().is<StoreError::Sqlite>());
}

// Version 7 written with a plus sign must run steps 8 to 11 only. Were it read as 0, step 1 would
// run against tables that exist, as in the next test. Afterwards the stored text is a plain 11.
TEST(Schema, PlusSignedVersionContinuesFromThere) {
  TempDir dir;
  const fs::path p = dir / "plus.db";
  build_version(p, 7);
  {
    Connection c = raw(p);
    ok(c.exec("UPDATE meta SET value = '+7' WHERE key = 'schema_version'"));
  }
  SqliteStore s = open_store(p);
  EXPECT_EQ(dump_of(s), read_file(golden_path()));
  EXPECT_EQ(writer_value<std::string>(s, "SELECT value FROM meta WHERE key = 'schema_version'"), "11");
}

// The leading space makes the version read as 0, so the open starts again at step 1 and stops at
// an object that already exists. The failed step must be rolled back: the stored text stays as it
// was, and the missing event_item shows that no step creating it went through.
TEST(Schema, UnreadableVersionFailsWithoutChangingTheDatabase) {
  TempDir dir;
  const fs::path p = dir / "bad.db";
  build_version(p, 5);
  {
    Connection c = raw(p);
    ok(c.exec("UPDATE meta SET value = ' 5' WHERE key = 'schema_version'"));
  }
  auto s = SqliteStore::open(p);
  ASSERT_FALSE(s.has_value());
  ASSERT_TRUE(s.error().is<StoreError::Sqlite>()) << s.error().message();
  EXPECT_NE(s.error().message().find("already exists"), std::string::npos) << s.error().message();
  Connection c = raw(p);
  EXPECT_EQ(unwrap(c.query_value<std::string>("SELECT value FROM meta WHERE key = 'schema_version'")), " 5");
  EXPECT_FALSE(
      unwrap(c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = 'event_item')")));
}

TEST(Schema, TooNewIsRefusedAndNothingIsWritten) {
  TempDir dir;
  const fs::path p = dir / "new.db";
  {
    // No journal mode is set here, so the file keeps SQLite's default rollback journal. A switch
    // to write-ahead logging by the refused open would change bytes in the header, which the
    // comparison below would notice.
    Connection c = raw(p);
    ok(
        c.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
               "INSERT INTO meta VALUES ('schema_version', '12');"));
  }
  ::chmod(p.c_str(), 0600);
  const std::string before = read_file(p);
  auto s = SqliteStore::open(p);
  ASSERT_FALSE(s.has_value());
  // The typed lookup gives null for any other kind of error, so it is checked before found and
  // supported are read.
  const auto* too_new = s.error().as<StoreError::SchemaTooNew>();
  ASSERT_NE(too_new, nullptr) << s.error().message();
  EXPECT_EQ(too_new->found, 12u);
  EXPECT_EQ(too_new->supported, 11u);
  EXPECT_EQ(s.error().message(), "数据库 schema 版本 12 高于本程序支持的 11，请升级 Sorvanta");
  EXPECT_EQ(read_file(p), before);  // not even switched to write-ahead logging
  EXPECT_FALSE(fs::exists(p.string() + "-wal"));

  // The same refusal must come from the migrations themselves, without the store's open in front
  // of them.
  Connection c = raw(p);
  auto applied = migrations::apply(c);
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().is<StoreError::SchemaTooNew>());
  EXPECT_EQ(read_file(p), before);
}

TEST(Schema, ReopeningAtCurrentVersionMigratesNothing) {
  TempDir dir;
  { SqliteStore s = open_store(dir / "tavo.db"); }
  LogCapture logs;
  Connection c = raw(dir / "tavo.db");
  // The result is the version the database holds, not the number of steps run, so it is 11 even
  // when nothing was applied.
  EXPECT_EQ(unwrap(migrations::apply(c)), 11u);
  EXPECT_TRUE(logs.lines_starting("applied migration").empty());
  // A transaction left open here would make the caller's next BEGIN fail and could keep a lock on
  // the file.
  EXPECT_FALSE(c.in_transaction());
}

// Two openers of one new file at once: the version re-read inside each migration's transaction
// keeps the second from applying a step twice.
TEST(Schema, ConcurrentOpenersOfANewFileBothSucceed) {
  TempDir dir;
  const fs::path p = dir / "race.db";
  // Each thread fills only its own slot, and the slots are read after both joins, so no lock is
  // needed. The assertions also wait for the joins: returning early with a joinable thread would
  // end the process.
  std::optional<std::expected<SqliteStore, StoreError>> a, b;
  std::thread ta([&] { a.emplace(SqliteStore::open(p)); });
  std::thread tb([&] { b.emplace(SqliteStore::open(p)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a->has_value()) << a->error().message();
  ASSERT_TRUE(b->has_value()) << b->error().message();
  EXPECT_EQ(dump_of(**a), read_file(golden_path()));
}

// Triggers and cascades are driven with plain SQL on a store at the current version, so an effect
// seen here comes from the schema and not from the store's item code.
class SchemaBehaviour : public ::testing::Test {
 protected:
  void SetUp() override {
    // Source 1 is the default owner and the one deleted in the cascade test; source 2 holds the
    // row that must survive.
    writer_exec(s, "INSERT INTO source(id, kind, root) VALUES (1, 'fs', '/r'), (2, 'fs', '/q')");
  }
  // The address is built from the id, so items with different ids never collide on it.
  void insert_item(std::int64_t id, const std::string& title, const std::string& state = "ok",
                   std::int64_t src = 1) {
    ok(s.write([&](Connection& c) -> std::expected<void, StoreError> {
      auto r = c.execute(
          "INSERT INTO item(id, source_id, uri, title, kind, modified_at, state) "
          "VALUES (?1, ?2, ?3, ?4, 'txt', 1, ?5)",
          id, src, "file:///x/" + std::to_string(id), title, state);
      if (!r) return std::unexpected(r.error());
      return {};
    }));
  }
  std::int64_t count(const std::string& sql) { return writer_value<std::int64_t>(s, sql); }

  // Declared before the store, so the folder is created first and removed last, after the store
  // has been closed.
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
};

TEST_F(SchemaBehaviour, StateWordsAreCheckedOnInsertAndStateUpdateOnly) {
  // The id is raised before use, so the eight words get items 101 to 108. Item 101 is used again
  // below, for the refused update and for the queue rows.
  int id = 100;
  for (const char* w : {"ok", "offline", "too_large", "extract_failed", "needs_ocr", "unsupported",
                        "restricted", "cloud_only"}) {
    insert_item(++id, w, w);
  }
  auto bad = s.write([](Connection& c) {
    return c.execute(
        "INSERT INTO item(source_id, uri, title, kind, modified_at, state) "
        "VALUES (1, 'u', 't', 'txt', 1, 'gone')");
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("item.state 非法"), std::string::npos) << bad.error().message();
  auto bad_update =
      s.write([](Connection& c) { return c.execute("UPDATE item SET state = 'gone' WHERE id = 101"); });
  ASSERT_FALSE(bad_update.has_value());
  EXPECT_NE(bad_update.error().message().find("item.state 非法"), std::string::npos);

  // A row whose word slipped in without the insert check: other columns still update.
  writer_exec(s, "DROP TRIGGER item_state_check_insert");
  insert_item(200, "odd", "legacy_word");
  // The check is tied to the state column, so an update that does not name it goes through even
  // though the row holds a word the check would refuse.
  writer_exec(s, "UPDATE item SET size = 5, title = 'odd2' WHERE id = 200");
  // SQLite fires an UPDATE OF trigger when the column is named in SET, whether or not its value
  // changes, so even this no-op is refused.
  EXPECT_FALSE(
      s.write([](Connection& c) { return c.execute("UPDATE item SET state = state WHERE id = 200"); }));

  auto queue_bad = s.write([](Connection& c) {
    return c.execute(
        "INSERT INTO index_queue(item_id, target_level, priority, enqueued_at, state) "
        "VALUES (101, 1, 1.0, 1, 'done')");
  });
  ASSERT_FALSE(queue_bad.has_value());
  EXPECT_NE(queue_bad.error().message().find("index_queue.state 非法"), std::string::npos);
  // The state is left out, so this also shows that the column's default passes its own check.
  writer_exec(
      s,
      "INSERT INTO index_queue(id, item_id, target_level, priority, enqueued_at) VALUES (1, 101, 1, 1.0, 1)");
  EXPECT_FALSE(
      s.write([](Connection& c) { return c.execute("UPDATE index_queue SET state = 'x' WHERE id = 1"); }));
  writer_exec(s, "UPDATE index_queue SET state = 'running' WHERE id = 1");
}

TEST_F(SchemaBehaviour, RenamesReplaceTitleRowsOtherUpdatesLeaveThem) {
  insert_item(1, "季度报告 alpha.txt");
  EXPECT_EQ(count("SELECT count(*) FROM item_title_fts WHERE item_title_fts MATCH 'alpha'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM item_title_bi WHERE item_title_bi MATCH '报告'"), 1);
  writer_exec(s, "UPDATE item SET title = '年度总结 omega.txt' WHERE id = 1");
  EXPECT_EQ(count("SELECT count(*) FROM item_title_fts WHERE item_title_fts MATCH 'alpha'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM item_title_fts WHERE item_title_fts MATCH 'omega'"), 1);
  // The match on omegatxt shows that the squashed column holds the name with its dot taken out,
  // and that the rename replaced this column too.
  EXPECT_EQ(count("SELECT count(*) FROM item_title_fts WHERE squashed MATCH 'omegatxt'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM item_title_bi WHERE item_title_bi MATCH '报告'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM item_title_bi WHERE item_title_bi MATCH '总结'"), 1);
  // Another column: the title rows stay exactly as they were (one row per table).
  writer_exec(s, "UPDATE item SET size = 10, modified_at = 2 WHERE id = 1");
  EXPECT_EQ(count("SELECT count(*) FROM item_title_fts WHERE item_title_fts MATCH 'omega'"), 1);
  // The docsize table holds one row for each indexed row. A count of 1 after a rename and an
  // unrelated update rules out leftovers and duplicates that a word search could miss.
  EXPECT_EQ(count("SELECT count(*) FROM item_title_fts_docsize"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM item_title_bi_docsize"), 1);
}

TEST_F(SchemaBehaviour, DeletesCascade) {
  // The two items sit under different sources, so deleting source 1 must take item 2 and leave
  // item 1.
  insert_item(1, "keep me.txt", "ok", 2);
  insert_item(2, "gone one.txt");
  writer_exec(
      s,
      "INSERT INTO tag(id, name) VALUES (1, 'x');"
      "INSERT INTO item_tag(item_id, tag_id, origin) VALUES (2, 1, 'user'), (1, 1, 'user');"
      "INSERT INTO event(item_id, kind, at) VALUES (2, 'opened', 1);"
      "INSERT INTO index_queue(item_id, target_level, priority, enqueued_at) VALUES (2, 1, 1.0, 1);"
      "INSERT INTO pending_change(source_id, path, first_seen, last_seen) VALUES (1, x'2f61', 1, 1);");
  // The delete goes down two levels: source to item, then item to its tag link, event and queue
  // row. The pending change hangs on the source directly. One tag link remains, the one of item 1.
  writer_exec(s, "DELETE FROM source WHERE id = 1");
  EXPECT_EQ(count("SELECT count(*) FROM item"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM item_tag"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM event"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM index_queue"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM pending_change"), 0);
  // Full-text tables cannot carry foreign keys, so their rows go by trigger, and that trigger must
  // also fire for items removed by a cascade.
  EXPECT_EQ(count("SELECT count(*) FROM item_title_fts WHERE item_title_fts MATCH 'gone'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM item_title_bi WHERE item_title_bi MATCH 'gone'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM item_title_fts WHERE item_title_fts MATCH 'keep'"), 1);

  // Chunks get no full-text row by trigger any more; the code writes it, the trigger deletes it.
  writer_exec(
      s,
      "INSERT INTO content(hash, mime, extracted_at) VALUES (x'aa', 'text/plain', 1);"
      "INSERT INTO chunk(id, content_hash, seq, text, token_count) VALUES (5, x'aa', 0, 'needle', 1);");
  EXPECT_EQ(count("SELECT count(*) FROM chunk_fts WHERE chunk_fts MATCH 'needle'"), 0);
  // The full-text row takes the chunk's id as its rowid; that number is the link by which the
  // delete below finds it.
  writer_exec(s,
              "INSERT INTO chunk_fts(rowid, text) VALUES (5, 'needle');"
              "INSERT INTO chunk_block(content_hash, first_seq, n, data) VALUES (x'aa', 0, 1, x'00');");
  EXPECT_EQ(count("SELECT count(*) FROM chunk_fts WHERE chunk_fts MATCH 'needle'"), 1);
  writer_exec(s, "DELETE FROM content WHERE hash = x'aa'");
  EXPECT_EQ(count("SELECT count(*) FROM chunk"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_block"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_fts WHERE chunk_fts MATCH 'needle'"), 0);
}

}  // namespace
