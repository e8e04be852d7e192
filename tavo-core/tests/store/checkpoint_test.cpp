// Checkpoints of the write-ahead log made by the store's own thread: the log stays bounded while
// writes go on, maintenance still gets the log to itself, and a process killed at any point
// leaves every committed write behind it.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

constexpr int kValueBytes = 16384;

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::expected<void, StoreError> insert_value(const SqliteStore& s, int i) {
  return s.write([&](Connection& c) -> std::expected<void, StoreError> {
    auto r = c.execute("INSERT INTO meta(key, value) VALUES (?1, hex(randomblob(?2)))",
                       "ck." + std::to_string(i), std::int64_t{kValueBytes / 2});
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::int64_t values_in(Connection& c) {
  return unwrap(c.query_value<std::int64_t>("SELECT count(*) FROM meta WHERE key LIKE 'ck.%'"));
}

// With a threshold of 8 pages the log starts again at 128 pages and commits copy on their own
// from 248; 1,000 writes of 16 KiB (over 4,000 pages) go through a log that never holds more than
// a small part of them (on a loaded machine the copier can miss a restart or two, so the part is
// left a wide margin), and what the log gave up is in the database file before anything closes.
TEST(Checkpoint, LogStaysBoundedAndDataReachesTheDatabaseFile) {
  TempDir dir;
  const fs::path path = dir / "tavo.db";
  SqliteStore s = open_store(path);
  writer_exec(s, "PRAGMA wal_autocheckpoint = 8");
  std::uintmax_t longest = 0;
  constexpr int kWrites = 1000;
  for (int i = 0; i < kWrites; ++i) {
    ok(insert_value(s, i));
    longest = std::max(longest, size_or_zero(path.native() + "-wal"));
  }
  const std::uintmax_t written = std::uintmax_t{kWrites} * kValueBytes;
  EXPECT_LT(longest, written / 4) << "longest log " << longest << " bytes";
  EXPECT_GT(size_or_zero(path), written / 2);

  auto reader = unwrap(SqliteStore::open_reader(path));
  EXPECT_EQ(values_in(reader), kWrites);
  // The store's own thread has no hold on the log when maintenance wants it.
  EXPECT_TRUE(unwrap(s.wal_checkpoint_truncate()));
  EXPECT_EQ(size_or_zero(path.native() + "-wal"), 0u);
}

// Maintenance copies the log itself: a VACUUM whose commit leaves the log far past the point where
// commits copy on their own must neither wait for itself nor leave the log behind.
TEST(Checkpoint, VacuumPastTheCopyPointCompletes) {
  TempDir dir;
  const fs::path path = dir / "tavo.db";
  SqliteStore s = open_store(path);
  writer_exec(s, "PRAGMA wal_autocheckpoint = 8");
  for (int i = 0; i < 400; ++i) ok(insert_value(s, i));
  ok(s.vacuum());
  EXPECT_EQ(size_or_zero(path.native() + "-wal"), 0u);
  EXPECT_EQ(writer_value<std::string>(s, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(writer_value<std::int64_t>(s, "SELECT count(*) FROM meta WHERE key LIKE 'ck.%'"), 400);
}

// A child process writes one row per transaction, with checkpoints running beside it, and reports
// each commit; it is killed (SIGKILL) while it goes on. Every reported row is there at the next
// opening and the file passes the integrity check.
TEST(Checkpoint, KilledWriterLosesNoCommittedWrite) {
  TempDir dir;
  const fs::path path = dir / "tavo.db";
  { SqliteStore s = open_store(path); }
  std::int32_t last = -1;
  const bool killed = run_child_until_killed(
      [&](int report) {
        auto s = SqliteStore::open(path);
        if (!s) ::_exit(1);
        if (!s->write([](Connection& c) { return c.exec("PRAGMA wal_autocheckpoint = 8"); })) ::_exit(1);
        for (std::int32_t i = 0;; ++i) {
          if (!insert_value(*s, i)) ::_exit(1);
          if (::write(report, &i, sizeof i) != sizeof i) ::_exit(1);
        }
      },
      [&](int reports) {
        for (std::int32_t got = 0; last < 300 && ::read(reports, &got, sizeof got) == sizeof got;) last = got;
      });
  ASSERT_TRUE(killed);
  ASSERT_GE(last, 300);

  SqliteStore s = open_store(path);
  EXPECT_EQ(writer_value<std::string>(s, "PRAGMA integrity_check"), "ok");
  EXPECT_GE(writer_value<std::int64_t>(s, "SELECT count(*) FROM meta WHERE key LIKE 'ck.%'"), last + 1);
  EXPECT_EQ(writer_value<std::int64_t>(
                s, "SELECT count(*) FROM meta WHERE key = 'ck." + std::to_string(last) + "'"),
            1);
}

}  // namespace
