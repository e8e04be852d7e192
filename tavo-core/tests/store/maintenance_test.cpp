// Storage maintenance: the space report, full and incremental vacuum, the truncating checkpoint
// and its busy answer, and the kind count.
#include <sqlite3.h>

#include <limits>
#include <thread>
#include <tuple>

#include "item_rows_support.hpp"

namespace {

using namespace store_test;
using tavo_core::store::SpaceReport;

// Rows of padding, so that deleting them leaves free pages.
void fill_and_empty(const SqliteStore& s) {
  writer_exec(s, "CREATE TABLE pad(x BLOB)");
  writer_exec(s,
              "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 499)"
              " INSERT INTO pad SELECT randomblob(4000) FROM k");
  writer_exec(s, "DELETE FROM pad");
}

TEST(Maintenance, NewStoreIsIncrementalAndNotDue) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  const SpaceReport r = unwrap(s.space());
  EXPECT_EQ(r.page_size, 4096);
  EXPECT_GT(r.page_count, 10);
  EXPECT_TRUE(r.incremental);
  EXPECT_FALSE(r.vacuum_due);
}

TEST(Maintenance, PackingAsksForAVacuumWhichClearsItAndTheFreePages) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  // A legacy chunk row (plain text, packed = 0) as an older release stored it.
  writer_exec(s, "INSERT INTO content(hash, mime, extracted_at) VALUES (zeroblob(32), 'text/plain', 0)");
  writer_exec(s,
              "INSERT INTO chunk(content_hash, seq, text, token_count) VALUES (zeroblob(32), 0, 'hello', 1)");
  ASSERT_EQ(unwrap(s.pack_legacy_chunks(200)), 1u);
  fill_and_empty(s);
  const SpaceReport before = unwrap(s.space());
  EXPECT_TRUE(before.vacuum_due);
  EXPECT_GT(before.freelist_count, 400);

  ok(s.vacuum());
  const SpaceReport after = unwrap(s.space());
  EXPECT_FALSE(after.vacuum_due);
  EXPECT_EQ(after.freelist_count, 0);
  EXPECT_LT(after.page_count, before.page_count - 400);
  EXPECT_EQ(writer_value<std::string>(s, "PRAGMA temp_store"), "2");   // back to MEMORY
  EXPECT_EQ(fs::file_size(dir.path().string() + "/tavo.db-wal"), 0u);  // truncated
  EXPECT_EQ(unwrap(s.chunk_text(1)), "hello");
}

TEST(Maintenance, VacuumMakesAnOlderFileIncremental) {
  TempDir dir;
  const fs::path p = dir / "tavo.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE early(x)", nullptr, nullptr, nullptr),
              SQLITE_OK);  // auto_vacuum NONE
    sqlite3_close(raw);
  }
  SqliteStore s = open_store(p);
  EXPECT_FALSE(unwrap(s.space()).incremental);
  fill_and_empty(s);
  const auto pages = unwrap(s.space()).page_count;
  ok(s.incremental_vacuum(1000));  // not in incremental mode: changes nothing
  EXPECT_EQ(unwrap(s.space()).page_count, pages);
  ok(s.vacuum());
  EXPECT_TRUE(unwrap(s.space()).incremental);
}

TEST(Maintenance, IncrementalVacuumReturnsAtMostTheGivenPages) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  ok(s.incremental_vacuum(100));  // nothing free: a no-op
  fill_and_empty(s);
  const SpaceReport full = unwrap(s.space());
  ASSERT_GT(full.freelist_count, 400);

  ok(s.incremental_vacuum(100));
  const SpaceReport part = unwrap(s.space());
  EXPECT_EQ(part.freelist_count, full.freelist_count - 100);
  EXPECT_EQ(part.page_count, full.page_count - 100);

  ok(s.incremental_vacuum(std::numeric_limits<std::uint64_t>::max()));  // sent as the largest i64
  const SpaceReport none = unwrap(s.space());
  EXPECT_EQ(none.freelist_count, 0);
  EXPECT_EQ(none.page_count, full.page_count - full.freelist_count);
  EXPECT_EQ(fs::file_size(dir / "tavo.db"), std::uintmax_t(none.page_count * none.page_size));
}

TEST(Maintenance, CheckpointAnswersFalseWhileAReaderHoldsTheLog) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  writer_exec(s, "INSERT INTO meta(key, value) VALUES ('a', '1')");
  EXPECT_TRUE(unwrap(s.wal_checkpoint_truncate()));

  // A reader in the middle of a read transaction pins the log as of its snapshot.
  auto reader = unwrap(SqliteStore::open_reader(dir / "tavo.db"));
  writer_exec(s, "INSERT INTO meta(key, value) VALUES ('b', '1')");
  ok(reader.exec("BEGIN"));
  EXPECT_EQ(unwrap(reader.query_value<std::int64_t>("SELECT count(*) FROM meta WHERE key = 'b'")), 1);
  writer_exec(s, "INSERT INTO meta(key, value) VALUES ('c', '1')");
  writer_exec(s, "PRAGMA busy_timeout = 50");  // do not wait the usual 5 s for the reader
  EXPECT_FALSE(unwrap(s.wal_checkpoint_truncate()));
  ok(reader.exec("COMMIT"));
  EXPECT_TRUE(unwrap(s.wal_checkpoint_truncate()));
}

TEST(Maintenance, CountKind) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  const auto src = add_source(s);
  for (auto [title, kind, state] :
       {std::tuple{"a", "folder", "ok"}, {"b", "folder", "offline"}, {"c", "pdf", "ok"}}) {
    ItemRow r;
    r.title = title;
    r.kind = kind;
    r.state = state;
    add_item(s, src, r);
  }
  EXPECT_EQ(unwrap(s.count_kind("folder")), 2);
  EXPECT_EQ(unwrap(s.count_kind("video")), 0);
}

}  // namespace
