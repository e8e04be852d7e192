// Root retargeting: unchanged, narrowed, widened, nested and removed roots; bookmark sources.
#include "live_support.hpp"

namespace live_test {
namespace {

using tavo_core::index::roots::dir_prefix;
using tavo_core::index::roots::retarget_sources;
using tavo_core::index::roots::RetargetReport;

// Each test gets a fresh store in its own temporary directory, with the clock fixed at 1000. The
// store sits in an optional because it can only be built in SetUp, where the failable open is
// checked before the result is moved in.
class RootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SqliteStore::open_with_clock(tmp.path() / "tavo.db", std::make_shared<ManualClock>(1000));
    ASSERT_TRUE(s.has_value());
    store.emplace(std::move(*s));
  }
  // Items under `root` for the given relative paths, in a source of that root.
  std::int64_t index_items(const std::string& root, const std::vector<std::string>& rels,
                           std::string kind = "fs") {
    // EXPECT is used here, not ASSERT, because gtest's fatal checks only work in functions that
    // return void.
    auto id = store->ensure_source(kind, root);
    EXPECT_TRUE(id.has_value());
    std::vector<tavo_core::model::ItemMeta> metas;
    for (const auto& rel : rels) {
      tavo_core::model::ItemMeta m;
      m.uri = tavo_core::model::file_uri(root + "/" + rel);
      m.title = rel;
      m.kind = "text";
      metas.push_back(m);
    }
    EXPECT_TRUE(store->upsert_items(*id, metas).has_value());
    return *id;
  }
  // Walks the sources in list order and returns the first one that holds the path's URI. A lookup
  // that fails counts as not found, and nullopt means that no source has the item, which is how
  // the tests see that an item was dropped.
  std::optional<std::int64_t> source_of(const std::string& path) {
    auto all = store->list_sources();
    EXPECT_TRUE(all.has_value());
    for (const auto& src : *all) {
      auto it = store->find_by_uri(src.id, tavo_core::model::file_uri(path));
      if (it && *it) return src.id;
    }
    return std::nullopt;
  }
  std::size_t sources() { return store->list_sources()->size(); }

  // Declared before the store, so it is destroyed after it and outlives the database that lies
  // inside it.
  tavo_test::TempDir tmp;
  std::optional<SqliteStore> store;
};

TEST_F(RootsTest, DirPrefix) {
  EXPECT_EQ(dir_prefix("/a/b"), "file:///a/b/");
  EXPECT_EQ(dir_prefix("/a/b/"), "file:///a/b/");
  EXPECT_EQ(dir_prefix("/a b"), "file:///a%20b/");
  EXPECT_EQ(dir_prefix("/"), "file:///");
}

// With the same root an all-zero report is expected, and the item must stay with the very same
// source id.
TEST_F(RootsTest, UnchangedRootsDoNothing) {
  const auto id = index_items("/h/Docs", {"a.txt"});
  const std::vector<fs::path> roots = {"/h/Docs"};
  auto r = retarget_sources(*store, roots);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, RetargetReport{});
  EXPECT_EQ(source_of("/h/Docs/a.txt"), id);
}

TEST_F(RootsTest, NarrowedRoot) {
  index_items("/h/Docs", {"Work/a.txt", "Work/sub/b.txt", "Workshop/c.txt", "d.txt"});
  const std::vector<fs::path> roots = {"/h/Docs/Work"};
  auto r = retarget_sources(*store, roots);
  ASSERT_TRUE(r.has_value());
  // Two items move (Work/a.txt, Work/sub/b.txt), two are dropped (Workshop/c.txt, d.txt) and one
  // source, the old root, goes.
  EXPECT_EQ(*r, (RetargetReport{2, 2, 1}));
  const auto work = store->ensure_source("fs", "/h/Docs/Work");
  EXPECT_EQ(source_of("/h/Docs/Work/sub/b.txt"), *work);
  // Workshop begins with the letters of Work but is no folder under it. The prefix of the new root
  // ends in a slash, so it does not match.
  EXPECT_FALSE(source_of("/h/Docs/Workshop/c.txt"));
  EXPECT_EQ(sources(), 1u);
}

TEST_F(RootsTest, WidenedRootAndNestedRoots) {
  index_items("/h/Docs/Work/Proj", {"a.txt", "b.txt"});
  // The roots are given neither from shallow to deep nor the other way round, so the choice of the
  // deepest one cannot come from list order.
  const std::vector<fs::path> roots = {"/h/Docs/Work", "/h", "/h/Docs"};
  auto r = retarget_sources(*store, roots);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (RetargetReport{2, 0, 1}));
  // The deepest root around the old one takes its items.
  EXPECT_EQ(source_of("/h/Docs/Work/Proj/a.txt"), *store->ensure_source("fs", "/h/Docs/Work"));
}

TEST_F(RootsTest, RemovedRootAndBookmarkSourceUntouched) {
  index_items("/old", {"a.txt", "b/c.txt"});
  const auto bm = index_items("/h/.config/google-chrome/Default/Bookmarks", {"x"}, "bookmark");
  const std::vector<fs::path> roots = {"/h/Docs"};
  auto r = retarget_sources(*store, roots);
  ASSERT_TRUE(r.has_value());
  // Nothing in /old lies under the new root, so no item moves, two are dropped and their source
  // goes.
  EXPECT_EQ(*r, (RetargetReport{0, 2, 1}));
  EXPECT_EQ(source_of("/h/.config/google-chrome/Default/Bookmarks/x"), bm);
  // The two left are the bookmark source and the one for /h/Docs. The bookmark path is under no
  // root either, yet it stays, because only file sources are retargeted.
  EXPECT_EQ(sources(), 2u);
}

}  // namespace
}  // namespace live_test
