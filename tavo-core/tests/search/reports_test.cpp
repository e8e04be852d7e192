/*
 * Checks the timeline, similar-item and disk reports against a small corpus that each test builds
 * for itself. Documents go in through Corpus, while folder items are upserted straight into its
 * store; the reports then read that store. Several tests place better-ranked rows under a denied
 * folder, to check that such rows neither appear nor use up the requested count. Others remove
 * files from disk between two calls and expect the second answer to reflect it.
 */
#include <gtest/gtest.h>

#include "corpus.hpp"
#include "tavo_core/search/disk.hpp"
#include "tavo_core/search/timeline.hpp"

namespace tavo_core::search {
namespace {

using testing::Corpus;
using testing::Doc;

// Times in the timeline tests are chosen around this window: 10 and 500'000 fall before it,
// 1'100'000 to 1'900'000 inside it.
constexpr std::int64_t kFrom = 1'000'000, kTo = 2'000'000;

TEST(Timeline, EventsOrderAndFolders) {
  Corpus c;
  Doc created{"t/created.txt", {}, {}, 500'000, 0};
  created.ctime = 1'500'000;  // created in the window, modified before it
  const auto a = c.add(created);
  Doc modified{"t/modified.txt", {}, {}, 1'600'000, 0};
  modified.ctime = 10;
  const auto b = c.add(modified);
  // Both times lie in the window, yet the item gets a single row, dated by the later event:
  // modified at 1'700'000, not created at 1'100'000.
  Doc both{"t/both.txt", {}, {}, 1'700'000, 0};
  both.ctime = 1'100'000;
  const auto d = c.add(both);
  Doc same{"t/same.txt", {}, {}, 1'600'000, 0};
  same.ctime = 1'600'000;
  const auto e = c.add(same);
  // At 1'800'000 the folder would lead the list, and the kinds filter even names it, but only the
  // four files are expected.
  model::ItemMeta folder;
  folder.uri = c.uri("t");
  folder.title = "t";
  folder.kind = "folder";
  folder.modified_at = 1'800'000;
  const std::vector<model::ItemMeta> metas = {folder};
  ASSERT_TRUE(c.store->upsert_items(c.source, metas));
  Filters f;
  f.kinds = {"folder", "txt"};
  auto t = timeline(*c.store, kFrom, kTo, f, 10, {});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 4u);
  EXPECT_EQ((*t)[0].item.id, d);
  EXPECT_EQ((*t)[0].event, "modified");
  EXPECT_EQ((*t)[0].at, 1'700'000);
  EXPECT_EQ((*t)[1].item.id, std::min(b, e));  // equal times: smaller id first
  EXPECT_EQ((*t)[2].item.id, std::max(b, e));
  // This row is e only if ids grow in the order of adding. b shares the time 1'600'000 but was
  // created at 10, so its own event would be "modified".
  EXPECT_EQ((*t)[2].event, "created");  // created == modified
  EXPECT_EQ((*t)[3].item.id, a);
  EXPECT_EQ((*t)[3].event, "created");
  EXPECT_EQ((*t)[3].source, "fs");
}

TEST(Timeline, ReadsFurtherPagesPastDeniedRows) {
  Corpus c;
  // The oldest denied row is at 1'899'751, still newer than open/a at 1'100'000, so reading just
  // the first 20 rows would find nothing to show.
  for (int i = 0; i < 250; ++i) c.add({"deny/f" + std::to_string(i), {}, {}, 1'900'000 - i, 0});
  c.add({"open/a", {}, {}, 1'100'000, 0});
  auto t = timeline(*c.store, kFrom, kTo, {}, 20, testing::policy({c.path("deny").native()}, true));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].item.title, "a");
}

TEST(Similar, AveragesVectorsAndListsCopiesNotItself) {
  Corpus c;
  const auto self = c.add({"s/apple.txt", {"apple orchard harvest notes"}});
  const auto copy = c.add({"s2/apple-copy.txt", {"apple orchard harvest notes"}});
  const auto near = c.add({"s/apples.txt", {"apple orchard harvest note"}});
  c.add({"s/far.txt", {"quantum chromodynamics lecture"}});
  // Nearly the same text as apple.txt, but stored at level 1, which has chunks and no vectors, so
  // there is nothing to compare.
  c.add({"s/level1.txt", {"apple orchard harvest notes!"}, {}, 1, 1});
  c.add({"deny/apple.txt", {"apple orchard harvest notez"}});
  auto hits = c.searcher(testing::policy({c.path("deny").native()}, true)).similar(self, 10);
  ASSERT_TRUE(hits);
  ASSERT_GE(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].item_id, copy);
  EXPECT_EQ((*hits)[1].item_id, near);
  for (const auto& h : *hits) {
    EXPECT_NE(h.item_id, self);
    EXPECT_NE(h.title, "level1.txt");
    EXPECT_NE(h.uris[0], c.uri("deny/apple.txt"));
    EXPECT_EQ(h.matched, MatchReason::Meaning);
  }
  // A vanished candidate is deleted and skipped.
  std::filesystem::remove(c.path("s2/apple-copy.txt"));
  // With a limit of 1 the vanished copy would have filled the only place; the next candidate has
  // to move up instead of leaving the list empty.
  auto again = c.searcher().similar(self, 1);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_NE((*again)[0].item_id, copy);
  EXPECT_FALSE(c.store->get(copy)->has_value());
  // A denied item has no neighbours for this reader; an unknown one neither.
  const auto denied = c.add({"deny/x.txt", {"apple orchard"}});
  EXPECT_TRUE(c.searcher(testing::policy({c.path("deny").native()}, true)).similar(denied, 5)->empty());
  EXPECT_TRUE(c.searcher().similar(424242, 5)->empty());
}

TEST(Disk, LargestFilesSkipDeniedBatches) {
  Corpus c;
  for (int i = 0; i < 10; ++i) {
    Doc d{"deny/big" + std::to_string(i), {}, {}, 1, 0};
    // All ten denied files are larger than the open ones, whose sizes run from 1000 to 4000, so
    // the first three rows by size are all denied.
    d.size = 1'000'000 + i;
    c.add(d);
  }
  for (int i = 0; i < 4; ++i) {
    Doc d{"open/f" + std::to_string(i), {}, {}, 1, 0};
    d.size = 1000 * (i + 1);
    c.add(d);
  }
  auto rows = disk::largest_files(*c.store, {}, 0, 3, testing::policy({c.path("deny").native()}, true));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].item.title, "f3");
  EXPECT_EQ((*rows)[2].item.title, "f1");
  EXPECT_TRUE(disk::largest_files(*c.store, {}, 0, 0, {})->empty());
}

TEST(Disk, DuplicatesShrinkWhenCopiesVanish) {
  Corpus c;
  for (const char* dir : {"a", "b", "c"}) {
    Doc d{std::string(dir) + "/same.bin", {"identical bytes"}, {}, 1, 1};
    d.size = 10'000'000;
    c.add(d);
  }
  auto groups = disk::duplicates(*c.store, 0, 10, {});
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  // One copy is needed and the others are waste: (3 - 1) * 10'000'000. With two copies left it is
  // 10'000'000, and a lone file forms no group.
  EXPECT_EQ((*groups)[0].wasted, 20'000'000u);
  std::filesystem::remove(c.path("a/same.bin"));
  EXPECT_EQ(disk::duplicates(*c.store, 0, 10, {})->at(0).wasted, 10'000'000u);
  std::filesystem::remove(c.path("b/same.bin"));
  EXPECT_TRUE(disk::duplicates(*c.store, 0, 10, {})->empty());
  EXPECT_TRUE(disk::duplicates(*c.store, 20'000'000, 10, {})->empty());
}

TEST(Disk, FolderSizes) {
  Corpus c;
  Doc big{"top/B.txt", {}, {}, 1, 0};
  big.size = 50;
  c.add(big);
  Doc small{"top/a.txt", {}, {}, 1, 0};
  small.size = 50;
  c.add(small);
  Doc inner{"top/sub/x.txt", {}, {}, 1, 0};
  inner.size = 70;
  c.add(inner);
  model::ItemMeta folder;
  // The folder item carries no size here; its 70 bytes come from x.txt below it, which gets no row
  // of its own.
  folder.uri = c.uri("top/sub");
  folder.title = "sub";
  folder.kind = "folder";
  const std::vector<model::ItemMeta> metas = {folder};
  ASSERT_TRUE(c.store->upsert_items(c.source, metas));
  // These two exist only on disk, and the expected count of three rows leaves both out.
  std::ofstream(c.path("top/unindexed.txt")) << "x";
  std::filesystem::create_directories(c.path("top/.git"));
  auto rows = disk::folder_sizes(*c.store, c.path("top"), {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].name, "sub");
  EXPECT_TRUE((*rows)[0].is_folder);
  EXPECT_EQ((*rows)[0].bytes, 70u);
  EXPECT_EQ((*rows)[1].name, "B.txt");  // equal sizes by name bytes: upper case first
  EXPECT_EQ((*rows)[2].name, "a.txt");
  EXPECT_TRUE(disk::folder_sizes(*c.store, c.path("missing"), {})->empty());
}

}  // namespace
}  // namespace tavo_core::search
