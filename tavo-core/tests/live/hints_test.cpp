// Hints: the due rule under a fake clock, persistence across a restart, and what is dropped.
#include "live_support.hpp"

namespace live_test {
namespace {

namespace wc = tavo_platform::watch::change;
using tavo_platform::watch::Change;

class HintsTest : public LiveFixture {};

bool pushed(LiveIndexer& live, std::vector<Change> changes) {
  return live.push_batch(changes);
}

TEST_F(HintsTest, QuietTimeAndMaximumHold) {
  auto live = make_live();
  const fs::path f = root / "a.txt";
  write_file(f, "one");
  ASSERT_TRUE(pushed(*live, {wc::Created{f}}));

  // Not quiet yet: nothing applied.
  auto r = live->flush_due();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, LiveReport{});
  EXPECT_FALSE(item_at(f));

  // A file written every half second stays held until its first sighting is 10 s old.
  for (int i = 0; i < 19; ++i) {
    clock->advance(i % 2);  // 0, 1, 0, 1, …: never a full second of quiet between sightings
    ASSERT_TRUE(pushed(*live, {wc::Modified{f}}));
    auto step = live->flush_due();
    ASSERT_TRUE(step.has_value());
    if (clock->now() - 1'700'000'000 < LiveIndexer::kMaxHoldSeconds) EXPECT_FALSE(item_at(f)) << i;
  }
  clock->set(1'700'000'000 + LiveIndexer::kMaxHoldSeconds);
  ASSERT_TRUE(pushed(*live, {wc::Modified{f}}));
  r = live->flush_due();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->created, 1u);
  EXPECT_TRUE(item_at(f));
  EXPECT_TRUE(live->hints().empty());

  // A single change at t is due at the first flush at or after t + 1.
  const fs::path g = root / "b.txt";
  write_file(g, "two");
  ASSERT_TRUE(pushed(*live, {wc::Created{g}}));
  ASSERT_TRUE(live->flush_due().has_value());
  EXPECT_FALSE(item_at(g));
  clock->advance(1);
  r = live->flush_due();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->created, 1u);
}

TEST_F(HintsTest, SiblingPathsAndReplayDoneAreDropped) {
  auto live = make_live();
  const fs::path sibling = root.native() + "c/x.txt";  // shares the root's text as a prefix
  ASSERT_TRUE(pushed(*live, {wc::Created{sibling}, wc::ReplayDone{}, wc::Created{root}}));
  ASSERT_EQ(live->hints().size(), 1u);
  EXPECT_EQ(live->hints().begin()->first, root.native());
  auto rows = store->list_pending(source);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(HintsTest, HintsSurviveARestart) {
  const fs::path f = root / "deep" / "a.txt";
  write_file(f, "x");
  {
    auto live = make_live();
    ASSERT_TRUE(pushed(*live, {wc::Created{f}, wc::Renamed{root / "old.txt", root / "new.txt"}}));
  }  // the service stops before the hints were due
  clock->advance(30);
  auto live = make_live();
  auto n = live->restore_pending();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(live->hints().at(f.native()), (tavo_core::index::live::Seen{1'700'000'000, 1'700'000'000}));
  auto r = live->flush_due();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->created, 2u);  // the file and its folder
  auto rows = store->list_pending(source);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST_F(HintsTest, RescanAllReplacesPathHints) {
  write_file(root / "a.txt", "a");
  write_file(root / "b.txt", "b");
  auto live = make_live();
  ASSERT_TRUE(pushed(*live, {wc::Created{root / "a.txt"}, wc::RescanAll{}}));
  clock->advance(1);
  auto r = live->flush_due();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->full_rescans, 1u);
  EXPECT_EQ(r->created, 2u);  // both files, by the comparison
  EXPECT_TRUE(live->hints().empty());
  EXPECT_FALSE(live->whole_root());
  auto rows = store->list_pending(source);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST_F(HintsTest, ReindexRequeuesFailedItemsAndAsksForAComparison) {
  auto live = make_live();
  auto n = live->reindex();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(live->whole_root().has_value());
  auto rows = store->list_pending(source);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().path.empty());
}

TEST_F(HintsTest, NothingDueIsAZeroReport) {
  auto live = make_live();
  auto r = live->flush_due();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, LiveReport{});
}

}  // namespace
}  // namespace live_test
