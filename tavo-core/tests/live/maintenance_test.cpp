// Idle checkpoint and compaction, and the progress figures.
#include "tavo_core/sched/maintenance.hpp"

#include "live_support.hpp"
#include "tavo_core/status.hpp"

namespace live_test {
namespace {

namespace mt = tavo_core::sched::maintenance;
using tavo_platform::idle::SystemSignals;

// Mains power is the default, so a test mentions the battery only where that is its point.
SystemSignals idle_for(int secs, bool on_ac = true) {
  SystemSignals s;
  s.idle = std::chrono::seconds(secs);
  s.on_ac_power = on_ac;
  return s;
}

class MaintenanceTest : public LiveFixture {
 protected:
  // The ASSERT leaves only this helper when the write fails; the calling test runs on, already
  // marked as failed.
  void exec(const char* sql) {
    auto done = store->write([&](tavo_core::store::sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  // `pages` pages of padding written and deleted, so that they are free.
  void free_pages(int pages) {
    exec("CREATE TABLE IF NOT EXISTS pad(x BLOB)");
    // The recursion yields i = 0 to pages - 1, one row of 4000 random bytes for each: 600 pages
    // give 600 rows. The starting row does not depend on the bound, so a count of 0 would still
    // insert one.
    const std::string sql = fmt::format(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < {})"
        " INSERT INTO pad SELECT randomblob(4000) FROM k",
        pages - 1);
    exec(sql.c_str());
    exec("DELETE FROM pad");
  }
};

TEST_F(MaintenanceTest, BusyMachineTouchesNothing) {
  mt::IdleCheckpoint cp;
  mt::IdleCompact compact;
  auto a = cp.tick(*store, idle_for(30), 0, 1000);
  auto b = compact.tick(*store, idle_for(30), 0, 1000);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(*a);
  EXPECT_FALSE(*b);
  // A refused tick must not have done the packing step either.
  EXPECT_FALSE(compact.packed);
  // Idle, but a pipeline step runs.
  a = cp.tick(*store, idle_for(300), 1, 1000);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(*a);
}

TEST_F(MaintenanceTest, CheckpointOncePerInterval) {
  mt::IdleCheckpoint cp;
  // Each fallback is the opposite of the expected value, so a store error fails the check. The
  // interval is inclusive: 599 s after the first checkpoint is too early, 600 s is enough.
  EXPECT_EQ(cp.tick(*store, idle_for(120), 0, 1000).value_or(false), true);
  EXPECT_EQ(cp.tick(*store, idle_for(120), 0, 1599).value_or(true), false);
  EXPECT_EQ(cp.tick(*store, idle_for(120), 0, 1600).value_or(false), true);
}

TEST_F(MaintenanceTest, IncrementalPassAndItsPause) {
  mt::IdleCompact compact(600, 1 << 20);  // 1 MiB threshold for a small test database
  // Nothing worth reclaiming yet: packing finishes, then false.
  auto t = compact.tick(*store, idle_for(200), 0, 1000);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(*t);
  EXPECT_TRUE(compact.packed);

  free_pages(600);  // about 2.4 MiB
  // Same time as the tick before: a pass that reclaimed nothing must not have started the 600 s
  // pause, or this one would return false.
  t = compact.tick(*store, idle_for(200), 0, 1000);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(*t);
  EXPECT_EQ(compact.last, std::optional<std::int64_t>(1000));
  EXPECT_EQ(store->space()->freelist_count, 0);
  free_pages(600);
  t = compact.tick(*store, idle_for(200), 0, 1599);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(*t);  // within the interval
}

TEST_F(MaintenanceTest, FullVacuumNeedsMainsPowerAndDiskSpace) {
  exec("INSERT INTO meta(key, value) VALUES ('vacuum_due', '1')");
  mt::IdleCompact compact;
  // Marked as done so that the ticks below are about the vacuum and not about packing.
  compact.packed = true;
  int asked = 0;
  compact.free_space = [&](const fs::path&) -> std::optional<std::uint64_t> {
    ++asked;
    return 1024;  // far too little
  };
  auto t = compact.tick(*store, idle_for(200, false), 0, 1000);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(*t);
  EXPECT_EQ(asked, 0);  // on battery the disk is not even asked
  // Refusal on battery does not count as an attempt, which is why the next tick, also at 1000,
  // gets as far as asking for the disk space.
  EXPECT_FALSE(compact.last);

  t = compact.tick(*store, idle_for(200), 0, 1000);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(*t);
  EXPECT_EQ(asked, 1);
  // Unlike the battery, too little space does start the pause: `asked` stays at 1 until 1600.
  t = compact.tick(*store, idle_for(200), 0, 1599);  // no new attempt within 600 s
  EXPECT_EQ(asked, 1);

  compact.free_space = [](const fs::path&) -> std::optional<std::uint64_t> { return 1ULL << 40; };
  t = compact.tick(*store, idle_for(200), 0, 1600);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(*t);
  EXPECT_FALSE(store->space()->vacuum_due);
}

TEST(Progress, FromCounts) {
  // A level's done figure sums the counts from its own position onwards. The second set totals 7,
  // so level 1 has 2 + 4 + 0 = 6, level 2 has 4 + 0 = 4 and level 3 has 0; level 0 is 3 + 2 + 5 +
  // 0 = 10 of the first set.
  const auto p = tavo_core::status::progress_from({3, 2, 5, 0}, {1, 2, 4, 0});
  EXPECT_EQ(p.l0, (tavo_core::status::Progress{10, 10}));
  EXPECT_EQ(p.l1, (tavo_core::status::Progress{6, 7}));
  EXPECT_EQ(p.l2, (tavo_core::status::Progress{4, 7}));
  EXPECT_EQ(p.l3, (tavo_core::status::Progress{0, 7}));
}

}  // namespace
}  // namespace live_test
