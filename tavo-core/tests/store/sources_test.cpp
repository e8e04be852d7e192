/*
 * Runs the source, pending-change and key-value calls of SqliteStore against a real database file
 * and checks both their results and the rows they leave. Each test gets a fresh store from the
 * fixture, adds items through upsert_items, sets item states with plain SQL where it needs them,
 * and reads back through the store. The source id returned by ensure_source ties the calls
 * together, since items, hints and per-source entries all hang on it. Near-miss names stand beside
 * the real ones, so that matching by pattern or by loose prefix would be caught.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "store_test_support.hpp"
#include "tavo_core/store/source_store.hpp"

namespace {

using namespace store_test;
using tavo_core::model::ItemMeta;
using tavo_core::model::PendingChange;
using tavo_core::model::Source;

// Checked at compile time: a changed signature in SqliteStore stops the build here.
static_assert(tavo_core::store::SourceStore<SqliteStore>);
static_assert(tavo_core::store::PendingStore<SqliteStore>);
static_assert(tavo_core::store::MetaStore<SqliteStore>);

class SourcesTest : public ::testing::Test {
 protected:
  // Must stay above the store: members are destroyed in reverse order, so the store closes before
  // its folder is removed.
  TempDir dir;
  SqliteStore store = open_store(dir / "tavo.db");

  // Adds one item through the store's own upsert and gives back its id.
  std::int64_t item(std::int64_t source, const std::string& uri, std::uint64_t size = 1,
                    const std::string& kind = "txt") {
    ItemMeta m;
    m.uri = uri;
    m.title = uri.substr(uri.rfind('/') + 1);
    m.kind = kind;
    m.size = size;
    const std::vector<ItemMeta> metas = {m};
    return unwrap(store.upsert_items(source, metas)).at(0);
  }
  std::int64_t count(const std::string& sql) { return writer_value<std::int64_t>(store, sql); }
  // Sorted in SQL, so tests can compare whole lists whatever order the rows were written or moved
  // in.
  std::vector<std::string> uris_of(std::int64_t source) {
    return unwrap(store.read([&](Connection& c) -> std::expected<std::vector<std::string>, StoreError> {
      auto st = unwrap(c.prepare("SELECT uri FROM item WHERE source_id = ?1 ORDER BY uri"));
      ok(st.bind_all(source));
      std::vector<std::string> out;
      while (unwrap(st.step())) out.push_back(st.text(0));
      return out;
    }));
  }
};

// A source is identified by kind and root together: the same pair gives the same id again, while
// the same root under another kind is a new source.
TEST_F(SourcesTest, EnsureListGetAndOffline) {
  const auto a = unwrap(store.ensure_source("fs", "/Users/a"));
  EXPECT_EQ(unwrap(store.ensure_source("fs", "/Users/a")), a);
  const auto b = unwrap(store.ensure_source("bookmark", "/Users/a"));
  EXPECT_NE(a, b);
  const auto sources = unwrap(store.list_sources());
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].id, a);
  EXPECT_EQ(sources[1].id, b);
  EXPECT_EQ(sources[1].root, "/Users/a");
  EXPECT_FALSE(sources[1].offline);
  EXPECT_EQ(unwrap(store.get_source(b))->kind, "bookmark");
  // An unknown id is a successful lookup with no result, not an error.
  EXPECT_EQ(unwrap(store.get_source(999)), std::nullopt);

  const auto ok_item = item(a, "file:///Users/a/x"), big = item(a, "file:///Users/a/y"),
             hidden = item(a, "file:///Users/a/z"), other = item(b, "https://example.com/");
  writer_exec(store, fmt::format("UPDATE item SET state = 'too_large' WHERE id = {}", big));
  writer_exec(store, fmt::format("UPDATE item SET state = 'restricted' WHERE id = {}", hidden));
  // The order is fixed as ok_item, big, hidden, other; the expected lists below depend on it.
  auto states = [&] {
    return std::vector<std::string>{
        writer_value<std::string>(store, fmt::format("SELECT state FROM item WHERE id = {}", ok_item)),
        writer_value<std::string>(store, fmt::format("SELECT state FROM item WHERE id = {}", big)),
        writer_value<std::string>(store, fmt::format("SELECT state FROM item WHERE id = {}", hidden)),
        writer_value<std::string>(store, fmt::format("SELECT state FROM item WHERE id = {}", other))};
  };
  // Going offline changes only items in state ok. The others keep their word, because coming back
  // turns offline into ok and would otherwise lose why an item was too large or restricted. Items
  // of source b are not touched.
  ok(store.set_offline(a, true));
  EXPECT_TRUE(unwrap(store.is_offline(a)));
  EXPECT_FALSE(unwrap(store.is_offline(b)));
  EXPECT_EQ(states(), (std::vector<std::string>{"offline", "too_large", "restricted", "ok"}));
  ok(store.set_offline(a, false));
  EXPECT_FALSE(unwrap(store.is_offline(a)));
  EXPECT_EQ(states(), (std::vector<std::string>{"ok", "too_large", "restricted", "ok"}));
  // An unknown source is accepted silently here, whereas is_offline reports it as not found.
  ok(store.set_offline(999, true));
}

TEST_F(SourcesTest, FolderTotalsCompareWholeFolderNamesBytewise) {
  const auto s1 = unwrap(store.ensure_source("fs", "/a"));
  const auto s2 = unwrap(store.ensure_source("fs", "/b"));
  // The pair is the total size and the number of items that were sized. With no items it is two
  // zeros, not an error.
  EXPECT_EQ(unwrap(store.size_under("file:///a/b")), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  item(s1, "file:///a/b", 1000, "folder");   // the folder itself
  item(s1, "file:///a/b/sub", 0, "folder");  // a subfolder: counted, not sized
  item(s1, "file:///a/b/sub/one.txt", 10);
  item(s2, "file:///a/b/two.txt", 20);  // another source counts too
  // An offline file still counts as an item, but its 40 bytes are left out of the size.
  const auto off = item(s1, "file:///a/b/off.txt", 40);
  writer_exec(store, fmt::format("UPDATE item SET state = 'offline' WHERE id = {}", off));
  // Siblings and look-alikes that a prefix match or a LIKE would take in.
  item(s1, "file:///a/bc/x.txt", 100);
  item(s1, "file:///a/b.txt", 100);
  item(s1, "file:///a/B/x.txt", 100);
  item(s1, "file:///a/b_/x.txt", 100);
  item(s1, "file:///a/b%/x.txt", 100);

  // One row gives the size and sized count expected of size_under, then the item count expected of
  // count_under.
  struct Case {
    std::string folder;
    std::uint64_t size, sized, count;
  };
  const std::vector<Case> cases = {{"file:///a/b", 30, 2, 4},
                                   {"file:///a/b/", 30, 2, 4},
                                   {"file:///a/b///", 30, 2, 4},
                                   {"file:///a/b/sub", 10, 1, 1},
                                   {"file:///a/b_", 100, 1, 1},
                                   {"file:///a/%", 0, 0, 0},
                                   {"file:///a/_", 0, 0, 0},
                                   {"FILE:///A/B", 0, 0, 0},
                                   {"", 0, 0, 0},
                                   {"///", 0, 0, 0},
                                   {"file:///a/b/one", 0, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(unwrap(store.size_under(c.folder)), (std::pair<std::uint64_t, std::uint64_t>{c.size, c.sized}))
        << c.folder;
    EXPECT_EQ(unwrap(store.count_under(c.folder)), c.count) << c.folder;
  }
}

TEST_F(SourcesTest, MoveItemsTakesOnlyWhatLiesInsideTheFolder) {
  const auto from = unwrap(store.ensure_source("fs", "/"));
  const auto to = unwrap(store.ensure_source("fs", "/r"));
  for (const char* uri : {"file:///r", "file:///r/a", "file:///r/sub/b", "file:///rx/y", "file:///r_/z",
                          "file:///R/c", "file:///q/d"})
    item(from, uri);
  item(to, "file:///r/sub/b");  // already held by the target: stays behind

  // Percent and underscore are ordinary characters in a folder name, so no item lies inside these
  // two.
  EXPECT_EQ(unwrap(store.move_items(from, to, "file:///%")), 0u);
  EXPECT_EQ(unwrap(store.move_items(from, to, "file:///_")), 0u);
  EXPECT_EQ(unwrap(store.move_items(from, to, "")), 0u);
  // Without the trailing slash the folder is still the folder: file:///rx/y is no part of it.
  EXPECT_EQ(unwrap(store.move_items(from, to, "file:///r")), 1u);
  EXPECT_EQ(uris_of(to), (std::vector<std::string>{"file:///r/a", "file:///r/sub/b"}));
  // The order is by bytes: capital R before q and r, then slash before underscore before x.
  EXPECT_EQ(uris_of(from), (std::vector<std::string>{"file:///R/c", "file:///q/d", "file:///r",
                                                     "file:///r/sub/b", "file:///r_/z", "file:///rx/y"}));
  EXPECT_EQ(unwrap(store.move_items(from, to, "file:///r/")), 0u);
  // No folder at all means the whole source. Of the six items left, five move and the one that
  // clashes stays.
  EXPECT_EQ(unwrap(store.move_items(from, to, std::nullopt)), 5u);
  EXPECT_EQ(uris_of(from), (std::vector<std::string>{"file:///r/sub/b"}));
}

TEST_F(SourcesTest, RemoveSourceTakesItsRowsAndPerSourceEntries) {
  const auto keep = unwrap(store.ensure_source("fs", "/keep"));
  const auto gone = unwrap(store.ensure_source("bookmark", "/gone"));
  item(keep, "file:///keep/a");
  item(gone, "https://example.com/");
  // The same path is recorded under both sources, to show that removal goes by source and not by
  // path.
  const std::vector<PendingChange> hints = {{"/gone/x", 1, 1}};
  ok(store.record_pending(gone, hints));
  ok(store.record_pending(keep, hints));
  // If gone is 2, the entries for source 20 begin with the same characters. They must survive, so
  // the match on source keys has to include the dot after the id, and the stamp key has to match
  // as a whole.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {fmt::format("source.{}.watch_cursor", gone), "99"},
      {fmt::format("source.{}.l0_state", gone), "ready"},
      {fmt::format("bookmark.stamp.{}", gone), "123"},
      {fmt::format("source.{}.watch_cursor", keep), "7"},
      {fmt::format("source.{}0.watch_cursor", gone), "other source"},
      {fmt::format("bookmark.stamp.{}0", gone), "other source"},
      {"embed.target_model", ""}};
  for (const auto& [k, v] : entries) ok(store.set_meta(k, v));

  ok(store.remove_source(gone));
  // Removing a source that does not exist succeeds and changes nothing.
  ok(store.remove_source(4242));
  EXPECT_EQ(unwrap(store.get_source(gone)), std::nullopt);
  auto offline = store.is_offline(gone);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), fmt::format("not found: source {}", gone));
  EXPECT_EQ(count("SELECT count(*) FROM item"), 1);
  EXPECT_TRUE(unwrap(store.list_pending(gone)).empty());
  EXPECT_EQ(unwrap(store.list_pending(keep)).size(), 1u);
  for (const auto& [k, v] : entries) {
    // This repeats the expected rule: everything under the source's dotted prefix goes, plus the
    // one exact stamp key. Other entries must keep their values.
    const bool removed =
        k.rfind(fmt::format("source.{}.", gone), 0) == 0 || k == fmt::format("bookmark.stamp.{}", gone);
    EXPECT_EQ(unwrap(store.get_meta(k)), removed ? std::nullopt : std::optional<std::string>(v)) << k;
  }
  // The id comes back for the next root, without the old cursor.
  const auto next = unwrap(store.ensure_source("fs", "/new"));
  // The removed source had the highest id, so SQLite gives the same number out again. Entries left
  // behind would then be taken for those of the new source.
  EXPECT_EQ(next, gone);
  EXPECT_EQ(unwrap(store.get_meta(fmt::format("source.{}.watch_cursor", next))), std::nullopt);
}

TEST_F(SourcesTest, PendingHintsMergeAndSurviveARestart) {
  const auto s = unwrap(store.ensure_source("fs", "/r"));
  // The explicit length keeps the bytes after the embedded zero, where a plain C string would end.
  const std::string raw("/r/\xff\x00name", 10);  // file-system paths are bytes, not text
  ok(store.record_pending(s, std::vector<PendingChange>{{"/r/a", 100, 100}, {"", 5, 6}, {raw, 1, 2}}));
  // The same path comes again, twice in one batch. Merging keeps the earliest first_seen, the
  // least of 100, 50 and 60, and the latest last_seen, the greatest of 100, 80 and 120, so the row
  // ends at 50 and 120.
  ok(store.record_pending(s, std::vector<PendingChange>{{"/r/a", 50, 80}, {"/r/a", 60, 120}}));
  // Empty lists are accepted and do nothing.
  ok(store.record_pending(s, std::span<const PendingChange>()));
  ok(store.remove_pending(s, std::span<const std::string>()));

  // The right side runs first, so the new store opens while the old one is still open; the old one
  // is replaced only afterwards.
  store = open_store(dir / "tavo.db");  // a restart
  auto hints = unwrap(store.list_pending(s));
  // Sorted here so that the test does not depend on the order of list_pending. Strings compare as
  // unsigned bytes, which puts the path with 0xff last.
  std::sort(hints.begin(), hints.end(), [](auto& x, auto& y) { return x.path < y.path; });
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0].path, "");
  EXPECT_EQ(hints[1].path, "/r/a");
  EXPECT_EQ(hints[1].first_seen, 50);
  EXPECT_EQ(hints[1].last_seen, 120);
  EXPECT_EQ(hints[2].path, raw);
  // SQLite never treats a blob as equal to text, so paths must be bound as blobs everywhere; one
  // written as text would be missed by later lookups.
  EXPECT_EQ(count("SELECT count(*) FROM pending_change WHERE path = x'' AND typeof(path) = 'blob'"), 1);

  // A path that was never recorded is no error; one of the three hints goes.
  ok(store.remove_pending(s, std::vector<std::string>{"", "/r/never"}));
  EXPECT_EQ(unwrap(store.list_pending(s)).size(), 2u);
  ok(store.clear_pending(s));
  EXPECT_TRUE(unwrap(store.list_pending(s)).empty());
}

// A key never written reads as no value, and writing a key again replaces its value.
TEST_F(SourcesTest, KeyValueEntries) {
  EXPECT_EQ(unwrap(store.get_meta("never.written")), std::nullopt);
  ok(store.set_meta("k", "1"));
  ok(store.set_meta("k", "二"));
  EXPECT_EQ(unwrap(store.get_meta("k")), "二");
  // The schema version lives among these same entries, so a set_meta on this key would change what
  // the migrations read at the next open.
  EXPECT_EQ(unwrap(store.get_meta("schema_version")), "11");
}

}  // namespace
