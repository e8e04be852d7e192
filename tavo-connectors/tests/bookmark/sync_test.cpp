/*
 * Runs the bookmark sync against a real store in a temporary folder and checks which items it
 * adds, removes, rewrites or leaves alone. Each test writes a Chrome file with a chosen
 * modification time, calls the sync and then reads report, items and stored stamp back. The file
 * time matters twice: it decides whether the file is read again, and it dates bookmarks that carry
 * no date. The last test calls to_metas directly, without a file or a store.
 */
#include "tavo_connectors/bookmark/sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tavo_core/store/sqlite/store.hpp"
#include "tests/bookmark/fixtures.hpp"
#include "tests/bookmark/store_fixture.hpp"

namespace bm = tavo_connectors::bookmark;
namespace fs = std::filesystem;
using bm::SyncReport;
using tavo_core::model::Item;

namespace {

// Takes the date as bare digits and adds the quotes itself. An empty date leaves the key out.
std::string url_node(const std::string& name, const std::string& url, const std::string& date = "") {
  std::string d = date.empty() ? "" : R"(,"date_added":")" + date + "\"";
  return R"({"type":"url","name":")" + name + R"(","url":")" + url + "\"" + d + "}";
}

std::string chrome_file(const std::vector<std::string>& bar, const std::vector<std::string>& other = {}) {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  };
  return R"({"roots":{"bookmark_bar":{"type":"folder","name":"Bar","children":[)" + join(bar) +
         R"(]},"other":{"type":"folder","name":"Other","children":[)" + join(other) + "]}}}";
}

class Sync : public bookmark_test::StoreTest {
 protected:
  void write(const std::string& content, std::int64_t mtime) {
    bookmark_test::write_file(file_.path, content);
    set_mtime(mtime);
  }
  // The second entry is the modification time. Its 250 extra nanoseconds show that the stamp keeps
  // the full precision rather than whole seconds.
  void set_mtime(std::int64_t mtime) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 250}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.path.c_str(), times, 0), 0);
  }
  // Expects success; after a failure it returns an empty report, so the calling test can go on.
  // The report's values are, in order: whether the file was processed, then items added, removed
  // and updated.
  SyncReport run() {
    auto r = bm::sync(store(), file_);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : SyncReport{};
  }
  // Finds the source by kind and file path. The sync has to use the same pair, or these helpers
  // would look at a different source.
  std::int64_t source() { return *store().ensure_source("bookmark", file_.path.native()); }
  Item item(const std::string& uri) {
    auto found = store().find_by_uri(source(), uri);
    EXPECT_TRUE(found && *found) << uri;
    return found && *found ? **found : Item{};
  }
  std::size_t count() { return store().list_uris(source())->size(); }

  bm::BookmarkFile file_{"Default", dir_.path() / "chrome" / "Default" / "Bookmarks", bm::Browser::Chrome};
};

TEST_F(Sync, AddsMergesAndStampSkips) {
  write(chrome_file({url_node("A", "https://a/", "13300000000000000"),
                     url_node("A2", "https://a/", "13200000000000000"), url_node("a again", "https://a/"),
                     url_node("Caps", "HTTPS://B/"), url_node("ftp", "ftp://c/"),
                     url_node("space", " http://d/"), url_node("Bad", "http://")},
                    {url_node("A3", "https://a/")}),
        1700000000);
  EXPECT_EQ(run(), (SyncReport{true, 3, 0, 0}));
  EXPECT_EQ(count(), 3u);
  Item a = item("https://a/");
  EXPECT_EQ(a.title, "A");
  EXPECT_EQ(a.kind, "bookmark");
  // The title comes from the first duplicate but the date from the oldest: 13200000000 -
  // 11644473600 = 1555526400. Folders are gathered without repeats, so Bar is listed once although
  // it holds three of the entries.
  EXPECT_EQ(a.created_at, 13200000000000000 / 1000000 - 11644473600);
  EXPECT_EQ(a.modified_at, a.created_at);
  nlohmann::json want = {
      {"browser", "chrome"}, {"folders", {{"Bar"}, {"Other"}}}, {"host", "a"}, {"profile", "Default"}};
  EXPECT_EQ(a.extra, want);
  EXPECT_EQ(a.extra.dump(),
            R"({"browser":"chrome","folders":[["Bar"],["Other"]],"host":"a","profile":"Default"})");
  Item caps = item("HTTPS://B/");
  EXPECT_EQ(caps.created_at, std::nullopt);
  // Without a date of its own the item has no creation time and takes the file's time as its
  // modification time.
  EXPECT_EQ(caps.modified_at, 1700000000);
  EXPECT_EQ(item("http://").extra["host"], "");
  auto stamp = store().get_meta("bookmark.stamp." + std::to_string(source()));
  ASSERT_TRUE(stamp && *stamp);
  // Seconds and nanoseconds in one number: 1700000000 * 1000000000 + 250.
  EXPECT_EQ(**stamp, "1700000000000000250");

  // The stamp matches the unchanged file, so this run stops before doing any work.
  EXPECT_EQ(run(), (SyncReport{false, 0, 0, 0}));
}

TEST_F(Sync, TouchKeepsUndatedItemsAndLinks) {
  write(
      chrome_file({url_node("D", "https://dated/", "13300000000000000"), url_node("U", "https://undated/")}),
      1700000000);
  run();
  Item undated = item("https://undated/");
  ASSERT_TRUE(store().advance_level(undated.id, 0, 1).value());
  ASSERT_TRUE(store().merge_extra(undated.id, {{"link", {{"status", "dead"}}}}));
  set_mtime(1700000500);  // touched: same content, new time
  // The new time forces another read, hence true, but no item differs and nothing is counted.
  EXPECT_EQ(run(), (SyncReport{true, 0, 0, 0}));
  Item after = item("https://undated/");
  EXPECT_EQ(after.modified_at, 1700000000);  // kept, not the new file time
  EXPECT_EQ(after.index_level, 1);
  EXPECT_EQ(after.extra["link"]["status"], "dead");

  // A real change rewrites the item (its dead-link record goes with the old extra) and resets it.
  write(chrome_file({url_node("D", "https://dated/", "13300000000000000"),
                     url_node("U renamed", "https://undated/")}),
        1700000900);
  EXPECT_EQ(run(), (SyncReport{true, 0, 0, 1}));
  after = item("https://undated/");
  EXPECT_EQ(after.title, "U renamed");
  EXPECT_EQ(after.index_level, 0);
  EXPECT_FALSE(after.extra.contains("link"));
  // Even a rewritten item keeps its first fallback time; the dated neighbour was not counted as
  // updated.
  EXPECT_EQ(after.modified_at, 1700000000);
}

TEST_F(Sync, RemovalsAndParseFailure) {
  write(chrome_file({url_node("A", "https://a/"), url_node("B", "https://b/")}), 1700000000);
  run();
  write(chrome_file({url_node("B", "https://b/"), url_node("C", "https://c/")}), 1700000100);
  // C is added and A removed, while B, present in both files, is not counted.
  EXPECT_EQ(run(), (SyncReport{true, 1, 1, 0}));
  auto key = "bookmark.stamp." + std::to_string(source());
  auto stamp_before = *store().get_meta(key);

  write("{ not json", 1700000200);
  // The second round shows that a failed run stores no stamp. If it did, the broken file would be
  // skipped the next time and its error would vanish.
  for (int i = 0; i < 2; ++i) {
    auto r = bm::sync(store(), file_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(file_.path.string() + "：解析失败：")) << r.error().message();
  }
  // A file that cannot be parsed must not look like an empty one, or all items would be removed.
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(*store().get_meta(key), stamp_before);

  // This file parses well but holds no usable link, so here emptying the source is right.
  write(chrome_file({url_node("F", "ftp://only/")}), 1700000300);
  EXPECT_EQ(run(), (SyncReport{true, 0, 2, 0}));
  EXPECT_EQ(count(), 0u);
}

TEST_F(Sync, RefusesWhatIsNoPlainFile) {
  fs::create_directories(file_.path.parent_path());
  ASSERT_EQ(::mkfifo(file_.path.c_str(), 0600), 0);
  auto fifo = bm::sync(store(), file_);  // must not block on the FIFO
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), file_.path.string() + "：不是普通文件");
  fs::remove(file_.path);

  auto missing = bm::sync(store(), file_);
  ASSERT_FALSE(missing);
  // The text after the path is the system's own message for the failed open.
  EXPECT_EQ(missing.error().message(), file_.path.string() + "：No such file or directory");

  fs::create_directories(file_.path.parent_path());
  {
    std::ofstream big(file_.path, std::ios::binary);
    // Seeking to the limit and writing one byte makes a file one byte too large without writing 64
    // MiB of data.
    big.seekp(static_cast<std::streamoff>(bm::kMaxBookmarkFileBytes));
    big.put('x');
  }
  auto large = bm::sync(store(), file_);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), file_.path.string() + "：文件超过 64 MiB");
}

TEST(ToMetas, SafariUndatedFallsBackToFileTime) {
  bm::BookmarkFile f{"Safari", "/x/Bookmarks.plist", bm::Browser::Safari};
  std::vector<bm::Bookmark> b = {{std::nullopt, "http://z/", "Z", {}},
                                 {5, "http://y/", "Y", {"阅读列表"}},
                                 {std::nullopt, "http://y/", "Y2", {"阅读列表"}}};
  auto metas = bm::to_metas(f, b, 77);
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0].uri, "http://y/");
  EXPECT_EQ(metas[0].created_at, 5);
  EXPECT_EQ(metas[0].extra["folders"], nlohmann::json({{"阅读列表"}}));
  // The undated z entry falls back to 77, the file time passed in.
  EXPECT_EQ(metas[1].modified_at, 77);
  // A bookmark outside any folder is stored as a list holding one empty path, not as an empty
  // list.
  EXPECT_EQ(metas[1].extra["folders"], nlohmann::json::array({nlohmann::json::array()}));
  EXPECT_EQ(metas[1].extra["browser"], "safari");
}

}  // namespace
