// Bulk load of the item table: entering, completing, completion at the next opening after a
// crash, and the checks on the saved statements before they run.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

const std::vector<std::string> kRemoved = {
    "index item_hash",
    "index item_inode",
    "index item_kind",
    "index item_level",
    "index item_modified",
    "index item_source_level",
    "trigger item_ad",
    "trigger item_ai",
    "trigger item_au",
    "trigger item_state_check_insert",
    "trigger item_state_check_update",
};

// The item table's objects that have SQL text, as "type name" → sql.
std::map<std::string, std::string> item_objects(const SqliteStore& s) {
  return unwrap(s.read([](Connection& c) -> std::expected<std::map<std::string, std::string>, StoreError> {
    std::map<std::string, std::string> out;
    auto st = c.prepare(
        "SELECT type, name, sql FROM sqlite_master WHERE tbl_name = 'item' AND sql IS NOT NULL "
        "AND type IN ('index', 'trigger')");
    if (!st) return std::unexpected(st.error());
    while (unwrap(st->step())) out[st->text(0) + " " + st->text(1)] = st->text(2);
    return out;
  }));
}

std::optional<std::string> marker(const SqliteStore& s) {
  return unwrap(s.read([](Connection& c) {
    return c.query_optional<std::string>("SELECT value FROM meta WHERE key = 'bulk_load'");
  }));
}

void insert_items(const SqliteStore& s, int from, int n) {
  ok(s.write([&](Connection& c) -> std::expected<void, StoreError> {
    for (int i = from; i < from + n; ++i) {
      auto r = c.execute(
          "INSERT INTO item(id, source_id, uri, title, kind, modified_at) VALUES (?1, 1, ?2, ?3, 'txt', 1)",
          i, "file:///r/" + std::to_string(i), "报告 note" + std::to_string(i) + ".txt");
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }));
}

std::int64_t count(const SqliteStore& s, const std::string& sql) {
  return writer_value<std::int64_t>(s, sql);
}

void expect_title_rows_once_per_item(const SqliteStore& s, std::int64_t items) {
  EXPECT_EQ(count(s, "SELECT count(*) FROM item"), items);
  EXPECT_EQ(count(s, "SELECT count(*) FROM item_title_fts_docsize"), items);
  EXPECT_EQ(count(s, "SELECT count(*) FROM item_title_bi_docsize"), items);
  EXPECT_EQ(count(s, "SELECT count(*) FROM item_title_bi WHERE item_title_bi MATCH '报告'"), items);
  EXPECT_EQ(count(s, "SELECT count(*) FROM item_title_fts WHERE squashed MATCH 'note7txt'"), 1);
}

class BulkLoad : public ::testing::Test {
 protected:
  void SetUp() override { writer_exec(s, "INSERT INTO source(id, kind, root) VALUES (1, 'fs', '/r')"); }
  TempDir dir;
  fs::path path = dir / "tavo.db";
  std::optional<SqliteStore> store{open_store(path)};
  SqliteStore& s = *store;
};

TEST_F(BulkLoad, RefusedWhenTheItemTableHasRows) {
  insert_items(s, 1, 1);
  const auto before = item_objects(s);
  EXPECT_FALSE(unwrap(s.begin_bulk_load()));
  EXPECT_EQ(item_objects(s), before);
  EXPECT_EQ(marker(s), std::nullopt);
  ok(s.end_bulk_load());  // nothing under way: nothing happens
  EXPECT_EQ(item_objects(s), before);
}

TEST_F(BulkLoad, BeginSavesAndRemovesTheElevenObjects) {
  const auto before = item_objects(s);
  ASSERT_EQ(before.size(), kRemoved.size());
  LogCapture logs;
  EXPECT_TRUE(unwrap(s.begin_bulk_load()));
  EXPECT_TRUE(item_objects(s).empty());
  EXPECT_EQ(logs.lines_starting("首次批量导入：暂缓索引维护"),
            std::vector<std::string>{"首次批量导入：暂缓索引维护 n=11"});

  const auto saved = nlohmann::json::parse(marker(s).value());
  ASSERT_EQ(saved.size(), kRemoved.size());
  for (std::size_t i = 0; i < kRemoved.size(); ++i) {
    const std::string key = saved[i][0].get<std::string>() + " " + saved[i][1].get<std::string>();
    EXPECT_EQ(key, kRemoved[i]);
    EXPECT_EQ(saved[i][2].get<std::string>(), before.at(key));
  }
  // Compact JSON: exactly the list's own serialisation, no white space between the elements.
  nlohmann::json expected = nlohmann::json::array();
  for (const std::string& key : kRemoved) {
    const auto space = key.find(' ');
    expected.push_back({key.substr(0, space), key.substr(space + 1), before.at(key)});
  }
  EXPECT_EQ(*marker(s), expected.dump());
  EXPECT_EQ(marker(s)->find("\", \""), std::string::npos);

  // The unique (source_id, uri) index stays: upserts keep their conflict target.
  ok(s.write([](Connection& c) {
    return c.exec(
        "INSERT INTO item(source_id, uri, title, kind, modified_at) VALUES (1, 'u', 't', 'txt', 1) "
        "ON CONFLICT(source_id, uri) DO UPDATE SET title = excluded.title");
  }));

  // Already in bulk mode (now with a row): true, nothing changes.
  const std::string text = *marker(s);
  EXPECT_TRUE(unwrap(s.begin_bulk_load()));
  EXPECT_EQ(marker(s), text);
}

TEST_F(BulkLoad, EndRebuildsEverythingOnce) {
  const auto before = item_objects(s);
  ASSERT_TRUE(unwrap(s.begin_bulk_load()));
  insert_items(s, 1, 10000);
  // No title rows and no state check while the import runs.
  EXPECT_EQ(count(s, "SELECT count(*) FROM item_title_fts_docsize"), 0);
  LogCapture logs;
  ok(s.end_bulk_load());
  EXPECT_EQ(item_objects(s), before);
  EXPECT_EQ(marker(s), std::nullopt);
  expect_title_rows_once_per_item(s, 10000);
  EXPECT_EQ(logs.lines_starting("批量导入结束：索引已重建").size(), 1u);
  // The triggers are live again.
  insert_items(s, 20000, 1);
  expect_title_rows_once_per_item(s, 10001);
  ok(s.end_bulk_load());  // a second end does nothing
}

// A completion commits as it goes: one that fails part way keeps the title rows and the indexes
// built before the failure, and keeps the marker; the next one builds only what is missing.
TEST_F(BulkLoad, ACompletionThatFailedPartWayIsTakenUpWhereItStopped) {
  const auto before = item_objects(s);
  ASSERT_TRUE(unwrap(s.begin_bulk_load()));
  insert_items(s, 1, 400);
  // A table under the name of the last index to be built makes that index fail.
  writer_exec(s, "CREATE TABLE item_source_level(x)");
  auto failed = s.end_bulk_load();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(marker(s), std::nullopt);
  EXPECT_EQ(count(s, "SELECT count(*) FROM item_title_fts_docsize"), 400);
  EXPECT_EQ(count(s, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'item_modified'"),
            1);
  EXPECT_EQ(count(s, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'item'"), 0);

  writer_exec(s, "DROP TABLE item_source_level");
  ok(s.end_bulk_load());
  EXPECT_EQ(item_objects(s), before);
  EXPECT_EQ(marker(s), std::nullopt);
  expect_title_rows_once_per_item(s, 400);
}

// The indexes are sorted with helper threads under settings of their own (temporary files, a
// small page cache); the writer's settings are back afterwards. A writer whose temporary
// database is open cannot change its temporary storage inside the transaction: it sorts alone,
// and the load still completes.
TEST(BulkLoadSettings, WriterSettingsAreBackAlsoWhenTheSortCannotUseHelpers) {
  for (const bool temp_open : {false, true}) {
    SCOPED_TRACE(temp_open);
    TempDir dir;
    SqliteStore s = open_store(dir / "tavo.db");
    writer_exec(s, "INSERT INTO source(id, kind, root) VALUES (1, 'fs', '/r')");
    const auto before = item_objects(s);
    ASSERT_TRUE(unwrap(s.begin_bulk_load()));
    EXPECT_EQ(count(s, "PRAGMA journal_size_limit"), -1);  // the log keeps its length meanwhile
    insert_items(s, 1, 3000);
    if (temp_open) writer_exec(s, "CREATE TEMP TABLE scratch(x); INSERT INTO scratch VALUES (1);");
    ok(s.end_bulk_load());
    EXPECT_EQ(count(s, "PRAGMA journal_size_limit"), 64 << 20);
    EXPECT_EQ(item_objects(s), before);
    EXPECT_EQ(marker(s), std::nullopt);
    expect_title_rows_once_per_item(s, 3000);
    EXPECT_EQ(count(s, "SELECT count(*) FROM item INDEXED BY item_kind WHERE kind = 'txt'"), 3000);
    EXPECT_EQ(count(s, "PRAGMA temp_store"), 2);
    EXPECT_EQ(count(s, "PRAGMA cache_size"), -65536);
    EXPECT_EQ(count(s, "PRAGMA threads"), 0);
    if (temp_open) EXPECT_EQ(count(s, "SELECT count(*) FROM temp.scratch"), 1);
  }
}

TEST_F(BulkLoad, CrashIsCompletedAtTheNextOpening) {
  const auto before = item_objects(s);
  ASSERT_TRUE(unwrap(s.begin_bulk_load()));
  insert_items(s, 1, 500);
  // A row that already has title rows is not indexed twice.
  writer_exec(s,
              "INSERT INTO item_title_fts(rowid, title, squashed) VALUES (1, '报告 note1.txt', 'note1txt');"
              "INSERT INTO item_title_bi(rowid, t) VALUES (1, ' 报告  note1.txt');");
  store.reset();  // the process stops; the marker stays committed
  // Scratch files of a fill beside the index builds, left by the crash.
  for (const char* table : {"-item_title_fts", "-item_title_bi"}) {
    std::ofstream(path.native() + table) << "left by a crash";
  }

  LogCapture logs;
  store.emplace(open_store(path));
  EXPECT_FALSE(fs::exists(path.native() + "-item_title_fts"));
  EXPECT_FALSE(fs::exists(path.native() + "-item_title_bi"));
  EXPECT_EQ(item_objects(*store), before);
  EXPECT_EQ(marker(*store), std::nullopt);
  expect_title_rows_once_per_item(*store, 500);
  EXPECT_EQ(logs.lines_starting("批量导入结束：索引已重建").size(), 1u);
  auto line = logs.lines_starting("批量导入结束：索引已重建").front();
  EXPECT_NE(line.find(" elapsed="), std::string::npos) << line;
}

// The process is killed while a bulk load is under way (SIGKILL: nothing is closed, the -wal
// keeps what was committed). The next opening replays the log and completes the load: every
// committed item is there with exactly one row in each title table, and the objects are back.
TEST(BulkLoadCrash, KilledProcessIsCompletedAtTheNextOpening) {
  TempDir dir;
  const fs::path path = dir / "tavo.db";
  std::map<std::string, std::string> before;
  {
    SqliteStore s = open_store(path);
    writer_exec(s, "INSERT INTO source(id, kind, root) VALUES (1, 'fs', '/r')");
    before = item_objects(s);
  }
  ssize_t signalled = 0;
  const bool killed = run_child_until_killed(
      [&](int report) {
        auto s = SqliteStore::open(path);
        if (!s || !s->begin_bulk_load().value_or(false)) ::_exit(1);
        auto insert = [&](int from, int n) {
          return s->write([&](Connection& c) -> std::expected<void, StoreError> {
            for (int i = from; i < from + n; ++i) {
              auto r = c.execute(
                  "INSERT INTO item(id, source_id, uri, title, kind, modified_at) "
                  "VALUES (?1, 1, ?2, ?3, 'txt', 1)",
                  i, "file:///r/" + std::to_string(i), "报告 note" + std::to_string(i) + ".txt");
              if (!r) return std::unexpected(r.error());
            }
            return {};
          });
        };
        if (!insert(1, 500)) ::_exit(1);
        const char go = 'r';
        if (::write(report, &go, 1) != 1) ::_exit(1);
        for (int from = 501;; from += 100) {  // still importing when the kill comes
          if (!insert(from, 100)) ::_exit(1);
        }
      },
      [&](int reports) {
        char got = 0;
        signalled = ::read(reports, &got, 1);
      });
  ASSERT_EQ(signalled, 1);
  ASSERT_TRUE(killed);
  ASSERT_GT(fs::file_size(path.native() + "-wal"), 0u);  // a real log was left behind

  LogCapture logs;
  SqliteStore s = open_store(path);
  EXPECT_EQ(item_objects(s), before);
  EXPECT_EQ(marker(s), std::nullopt);
  const std::int64_t items = count(s, "SELECT count(*) FROM item");
  EXPECT_GE(items, 500);
  EXPECT_EQ(count(s, "SELECT count(*) FROM item WHERE id BETWEEN 1 AND 500"), 500);
  EXPECT_EQ(items % 100, 0);  // whole transactions only
  expect_title_rows_once_per_item(s, items);
  EXPECT_EQ(logs.lines_starting("批量导入结束：索引已重建").size(), 1u);
}

// The ids of the items whose title tables match each query, in id order.
std::vector<std::vector<std::int64_t>> title_matches(const SqliteStore& s) {
  static const std::vector<std::string> queries = {
      "SELECT rowid FROM item_title_fts WHERE item_title_fts MATCH 'note' ORDER BY rowid",
      "SELECT rowid FROM item_title_fts WHERE squashed MATCH 'e12' ORDER BY rowid",
      "SELECT rowid FROM item_title_fts WHERE title MATCH '\"note3\"' ORDER BY rank, rowid",
      "SELECT rowid FROM item_title_bi WHERE item_title_bi MATCH '报告' ORDER BY rank, rowid",
      "SELECT rowid FROM item_title_bi WHERE item_title_bi MATCH 'txt' ORDER BY rowid",
  };
  std::vector<std::vector<std::int64_t>> out;
  for (const std::string& q : queries) {
    out.push_back(unwrap(s.write([&](Connection& c) { return c.query_list<std::int64_t>(q); })));
  }
  return out;
}

void expect_title_tables_intact(const SqliteStore& s) {
  writer_exec(s,
              "INSERT INTO item_title_fts(item_title_fts, rank) VALUES ('integrity-check', 0);"
              "INSERT INTO item_title_bi(item_title_bi, rank) VALUES ('integrity-check', 0);");
}

// A folder where a helper's scratch file would go keeps the helpers from starting.
void keep_helpers_out(const fs::path& store_path, bool out) {
  const fs::path scratch = store_path.native() + "-item_title_fts";
  if (out) {
    fs::create_directories(scratch / "kept");
  } else {
    fs::remove_all(scratch);
  }
}

// What the title tables answer for the items `make_items` writes into an empty store during a
// bulk load, filled by the writer itself.
std::vector<std::vector<std::int64_t>> title_matches_filled_by_writer(
    const std::function<void(const SqliteStore&)>& make_items) {
  TempDir other_dir;
  SqliteStore other = open_store(other_dir / "tavo.db");
  writer_exec(other, "INSERT INTO source(id, kind, root) VALUES (1, 'fs', '/r')");
  keep_helpers_out(other_dir / "tavo.db", true);
  EXPECT_TRUE(unwrap(other.begin_bulk_load()));
  keep_helpers_out(other_dir / "tavo.db", false);
  make_items(other);
  ok(other.write(
      [](Connection& c) { return finish_bulk_load(c, std::numeric_limits<std::int64_t>::max()); }));
  return title_matches(other);
}

// Waits until the followers of `s`'s bulk load have taken `rows` rows each.
void wait_for_followers(const SqliteStore& s, std::int64_t rows) {
  for (int i = 0; i < 2000; ++i) {
    auto taken = unwrap(s.write([](Connection& c) -> std::expected<std::optional<std::int64_t>, StoreError> {
      return bulk_title_progress(c);
    }));
    ASSERT_TRUE(taken.has_value());
    if (*taken >= rows) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the followers did not take " << rows << " rows";
}

// A large first import has its title tables filled by helpers, either while the items are
// written (from the start of the bulk load) or, when that cannot start, beside the index builds.
// Copied in, they answer exactly as when the writer fills them, pass the full-text integrity
// check, and take the live triggers' changes afterwards, also on a writer that read them before
// the copy. A scratch file left by a crash is replaced; none is left behind.
TEST_F(BulkLoad, TitlesFilledByHelpersAnswerAsWhenTheWriterFillsThem) {
  const auto before = item_objects(s);
  const auto expected =
      title_matches_filled_by_writer([](const SqliteStore& o) { insert_items(o, 1, 3000); });
  for (const auto& ids : expected) EXPECT_FALSE(ids.empty());

  for (const bool followed : {true, false}) {
    SCOPED_TRACE(followed ? "followed" : "beside the index builds");
    TempDir run_dir;
    const fs::path run_path = run_dir / "tavo.db";
    SqliteStore r = open_store(run_path);
    writer_exec(r, "INSERT INTO source(id, kind, root) VALUES (1, 'fs', '/r')");
    const fs::path scratch = run_path.native() + "-item_title_fts";
    if (followed) {
      std::ofstream(scratch) << "left by a crash";
    } else {
      keep_helpers_out(run_path, true);
    }
    ASSERT_TRUE(unwrap(r.begin_bulk_load()));
    if (!followed) keep_helpers_out(run_path, false);
    insert_items(r, 1, 3000);
    EXPECT_EQ(title_matches(r)[0], std::vector<std::int64_t>{});  // the writer's view, cached
    LogCapture logs;
    ok(r.write([](Connection& c) { return finish_bulk_load(c, /*side_fill_min_items=*/3000); }));
    EXPECT_EQ(logs.lines_starting("批量导入：标题索引改由写入线程填充"), std::vector<std::string>{});
    EXPECT_EQ(logs.lines_starting("批量导入：标题索引随条目变动重新填充"), std::vector<std::string>{});
    EXPECT_EQ(logs.lines_starting("批量导入结束：索引已重建").size(), 1u);
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_FALSE(fs::exists(run_path.native() + "-item_title_bi"));
    EXPECT_EQ(item_objects(r), before);
    EXPECT_EQ(marker(r), std::nullopt);
    expect_title_rows_once_per_item(r, 3000);
    EXPECT_EQ(title_matches(r), expected);
    expect_title_tables_intact(r);

    // The triggers keep the copied tables up to date.
    insert_items(r, 5000, 1);
    writer_exec(r, "DELETE FROM item WHERE id = 12; UPDATE item SET title = 'renamed.md' WHERE id = 13");
    EXPECT_EQ(count(r, "SELECT count(*) FROM item_title_fts WHERE squashed MATCH 'note5000txt'"), 1);
    EXPECT_EQ(count(r, "SELECT count(*) FROM item_title_fts WHERE squashed MATCH 'note12txt'"), 0);
    EXPECT_EQ(count(r, "SELECT rowid FROM item_title_fts WHERE item_title_fts MATCH 'renamed'"), 13);
    expect_title_tables_intact(r);
  }
}

// Items deleted, renamed or replaced under an id the followers had taken already, while the
// import runs: the completion finds the difference and the tables are filled again from the
// items as they stand, so they answer as when the writer fills them.
TEST_F(BulkLoad, ItemsChangedBehindTheFollowersAreFilledAgain) {
  const auto change = [](const SqliteStore& o) {
    writer_exec(o,
                "DELETE FROM item WHERE id = 12;"
                "UPDATE item SET title = 'renamed.md' WHERE id = 13;"
                "DELETE FROM item WHERE id = 2500;"
                "INSERT INTO item(id, source_id, uri, title, kind, modified_at) "
                "VALUES (2500, 1, 'file:///r/again', 'again.txt', 'txt', 1);");
    insert_items(o, 3001, 100);
  };
  const auto expected = title_matches_filled_by_writer([&](const SqliteStore& o) {
    insert_items(o, 1, 3000);
    change(o);
  });
  ASSERT_TRUE(unwrap(s.begin_bulk_load()));
  insert_items(s, 1, 3000);
  wait_for_followers(s, 3000);
  change(s);
  LogCapture logs;
  ok(s.end_bulk_load());
  EXPECT_EQ(logs.lines_starting("批量导入：标题索引随条目变动重新填充").size(), 2u);
  EXPECT_EQ(title_matches(s), expected);
  EXPECT_EQ(count(s, "SELECT count(*) FROM item_title_fts_docsize"), 3099);
  EXPECT_EQ(count(s, "SELECT count(*) FROM item_title_bi_docsize"), 3099);
  EXPECT_EQ(count(s, "SELECT rowid FROM item_title_fts WHERE item_title_fts MATCH 'renamed'"), 13);
  EXPECT_EQ(count(s, "SELECT rowid FROM item_title_fts WHERE item_title_fts MATCH 'again'"), 2500);
  expect_title_tables_intact(s);
}

// Closing the store while the followers run stops them and removes their files; the next
// opening completes the load.
TEST_F(BulkLoad, ClosingWhileFollowingLeavesNoScratchFiles) {
  ASSERT_TRUE(unwrap(s.begin_bulk_load()));
  insert_items(s, 1, 3000);
  wait_for_followers(s, 1);
  store.reset();
  EXPECT_FALSE(fs::exists(path.native() + "-item_title_fts"));
  EXPECT_FALSE(fs::exists(path.native() + "-item_title_bi"));
  store.emplace(open_store(path));
  EXPECT_EQ(marker(*store), std::nullopt);
  expect_title_rows_once_per_item(*store, 3000);
}

// When a scratch file cannot be made, the writer fills the titles itself, and leaves what stands
// under the scratch file's name alone; the other table's scratch file is removed.
TEST_F(BulkLoad, TitlesAreFilledByTheWriterWhenNoScratchFileCanBeMade) {
  const fs::path scratch = path.native() + "-item_title_bi";
  fs::create_directories(scratch / "kept");
  ASSERT_TRUE(unwrap(s.begin_bulk_load()));
  insert_items(s, 1, 300);
  LogCapture logs;
  ok(s.write([](Connection& c) { return finish_bulk_load(c, /*side_fill_min_items=*/1); }));
  EXPECT_EQ(logs.lines_starting("批量导入：标题索引改由写入线程填充").size(), 1u);
  EXPECT_TRUE(fs::exists(scratch / "kept"));
  EXPECT_FALSE(fs::exists(path.native() + "-item_title_fts"));
  EXPECT_EQ(marker(s), std::nullopt);
  expect_title_rows_once_per_item(s, 300);
  expect_title_tables_intact(s);
}

TEST_F(BulkLoad, MalformedSavedListFailsWithJsonAndKeepsTheMarker) {
  ASSERT_TRUE(unwrap(s.begin_bulk_load()));
  for (const char* bad :
       {"not json", "{}", "[[\"index\", \"item_kind\"]]", "[[\"index\", \"item_kind\", 3]]", "[\"index\"]"}) {
    ok(s.write([&](Connection& c) -> std::expected<void, StoreError> {
      auto r = c.execute("UPDATE meta SET value = ?1 WHERE key = 'bulk_load'", bad);
      if (!r) return std::unexpected(r.error());
      return {};
    }));
    auto ended = s.end_bulk_load();
    ASSERT_FALSE(ended.has_value()) << bad;
    EXPECT_TRUE(ended.error().is<StoreError::Json>()) << bad << ": " << ended.error().message();
    EXPECT_EQ(marker(s), bad);
  }
  store.reset();
  auto reopened = SqliteStore::open(path);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_TRUE(reopened.error().is<StoreError::Json>());
}

// The saved SQL runs on the writer, so a saved statement is accepted only when it is, up to
// white space, one of the statements the store itself creates for that index or trigger: a
// trigger of the right name and table whose body deletes other rows is refused like any other.
TEST_F(BulkLoad, SavedStatementsAreCheckedBeforeAnyRuns) {
  const std::string good_index = R"j(["index", "item_kind", "CREATE INDEX item_kind ON item(kind)"])j";
  struct Case {
    std::string entry;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"j(["index", "item_x", "DROP TABLE source"])j", false},
      {R"j(["index", "item_x", "CREATE INDEX item_x ON item(kind); DROP TABLE source"])j", false},
      {R"j(["index", "item_x", "CREATE INDEX other_name ON item(kind)"])j", false},
      {R"j(["index", "item_x", "CREATE INDEX item_x ON source(kind)"])j", false},
      {R"j(["index", "item_x", "CREATE INDEX IF NOT EXISTS item_x ON source(kind)"])j", false},
      {R"j(["trigger", "item_x", "CREATE TEMP TRIGGER item_x AFTER DELETE ON item BEGIN DELETE FROM source; END"])j",
       false},
      {R"j(["trigger", "item_x", "CREATE TRIGGER item_x AFTER DELETE ON source BEGIN SELECT 1; END"])j",
       false},
      {R"j(["index", "item_x", "CREATE TRIGGER item_x AFTER DELETE ON item BEGIN SELECT 1; END"])j", false},
      {R"j(["view", "item_x", "CREATE VIEW item_x AS SELECT * FROM item"])j", false},
      {R"j(["table", "item_x", "CREATE TABLE item_x (a)"])j", false},
      {R"j(["index", "item_x", "  "])j", false},
      // Right name, type and table, but not the store's own statement.
      {R"j(["index", "item_u", "CREATE UNIQUE INDEX item_u ON item(uri, source_id)"])j", false},
      {R"j(["trigger", "item_ad", "CREATE TRIGGER item_ad AFTER DELETE ON item BEGIN DELETE FROM item WHERE id<>old.id; DELETE FROM tag; END"])j",
       false},
      {R"j(["trigger", "item_ai", "CREATE TRIGGER item_ai AFTER INSERT ON item BEGIN DELETE FROM item WHERE id<>new.id; DELETE FROM tag; END"])j",
       false},
      {R"j(["index", "item_hash", "CREATE INDEX item_hash ON item(content_hash)"])j", false},
      {R"j(["index", "item_modified", "CREATE INDEX item_kind ON item(kind)"])j", false},
      // The store's own statements, also with their white space changed. Accepted ones last: they
      // complete the load and fill the title tables.
      {R"j(["trigger", "item_ad", "CREATE TRIGGER item_ad AFTER DELETE ON item BEGIN\n  DELETE FROM item_title_fts WHERE rowid = old.id;\n  DELETE FROM item_title_bi WHERE rowid = old.id;\nEND"])j",
       true},
      {R"j(["trigger", "item_ad", "  CREATE TRIGGER item_ad AFTER DELETE ON item BEGIN DELETE FROM item_title_fts WHERE rowid = old.id;\tDELETE FROM item_title_bi WHERE rowid = old.id; END "])j",
       true},
  };
  ASSERT_TRUE(unwrap(s.begin_bulk_load()));
  insert_items(s, 1, 3);
  store.reset();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.entry);
    const std::string list = "[" + good_index + "," + k.entry + "]";
    {
      auto raw = unwrap(Connection::open(path, 0x8046));
      ASSERT_TRUE(raw.execute("UPDATE meta SET value = ?1 WHERE key = 'bulk_load'", list));
      ok(raw.exec("DROP INDEX IF EXISTS item_kind; DROP TRIGGER IF EXISTS item_ad;"));
    }
    auto opened = SqliteStore::open(path);
    if (k.accepted) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(marker(*opened), std::nullopt);
      EXPECT_EQ(item_objects(*opened).size(), 2u);
      // Put the marker back for the next case.
      ok(opened->write([](Connection& c) { return c.exec("INSERT INTO meta VALUES ('bulk_load', '[]')"); }));
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().is<StoreError::Sqlite>()) << opened.error().message();
    auto raw = unwrap(Connection::open(path, 0x8041));
    EXPECT_EQ(unwrap(raw.query_value<std::string>("SELECT value FROM meta WHERE key = 'bulk_load'")), list);
    EXPECT_FALSE(
        unwrap(raw.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = 'item_kind')")));
    EXPECT_EQ(unwrap(raw.query_value<std::int64_t>("SELECT count(*) FROM item_title_fts_docsize")), 0);
    EXPECT_TRUE(
        unwrap(raw.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = 'source')")));
    EXPECT_EQ(unwrap(raw.query_value<std::int64_t>("SELECT count(*) FROM item")), 3);
  }
}

}  // namespace
