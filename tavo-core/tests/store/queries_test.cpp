// Item queries and listings: lookups, filters and their placeholders, largest files, the
// timeline window, duplicates, progress counts, the backlog, and the id and URI lists.
#include <algorithm>
#include <tuple>

#include "item_rows_support.hpp"
#include "src/store/sqlite/item_sql.hpp"

namespace {

using namespace store_test;
namespace sq = tavo_core::store::sqlite;
using tavo_core::model::Hash;
using tavo_core::model::Item;
using tavo_core::model::ItemState;
using tavo_core::store::ItemFilter;
using tavo_core::store::SourceLevelCounts;
using Ids = std::vector<std::int64_t>;

// Fills the whole hash with one byte, so equal numbers give equal hashes and different numbers
// never collide.
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// Keeps the order of the items, so comparing the result with a list also checks the sorting.
Ids ids(const std::vector<Item>& items) {
  Ids out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Each test gets a fresh database with two sources of different kinds. The member order matters:
// the store opens inside dir, the sources need the store, and destruction runs backwards, so the
// store goes before its directory.
struct QueryFixture : ::testing::Test {
  TempDir dir;
  SqliteStore store = open_store(dir / "tavo.db");
  std::int64_t fs = add_source(store, "/r", "fs");
  std::int64_t bm = add_source(store, "/bookmarks", "bookmark");

  // An item with the given columns; `sets` is extra SQL assignments (e.g. "created_at = 5").
  std::int64_t item(std::int64_t source, const std::string& uri, const std::string& kind, std::int64_t size,
                    std::int64_t modified, const std::string& sets = "") {
    ItemRow r;
    r.uri = uri;
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole URI becomes the
    // title. A URI that ends in a slash gets an empty title.
    r.title = uri.substr(uri.rfind('/') + 1);
    r.kind = kind;
    r.size = size;
    r.modified_at = modified;
    const std::int64_t id = add_item(store, source, r);
    // The assignments go into the SQL as written, so text values need their own single quotes.
    // Braces in JSON values are harmless, because fmt reads fields only from the format string and
    // not from its arguments.
    if (!sets.empty()) writer_exec(store, fmt::format("UPDATE item SET {} WHERE id = {}", sets, id));
    return id;
  }
  void set_hash(std::int64_t id, std::uint8_t b) { ok(store.set_content_hash(id, hash_of(b))); }
};

// The successor is the exclusive upper end of a byte range that starts at the prefix. Trailing
// bytes from 0x7f up are dropped and the last remaining byte is raised by one: "docs/é" loses the
// two bytes of é, then the slash (0x2f) becomes 0 (0x30). If no byte is left there is no upper
// bound, hence nullopt.
TEST(PrefixSuccessor, RaisesTheLastAsciiByte) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file:///a/b", "file:///a/c"},
      {"abc/", "abc0"},
      {"x~", "x\x7f"},
      {"docs/é", "docs0"},
      {"ab\x7f", "ac"},
      {"", std::nullopt},
      {"é", std::nullopt},
      {"报告", std::nullopt},
  };
  for (const auto& [prefix, want] : cases) EXPECT_EQ(sq::prefix_successor(prefix), want) << prefix;
}

TEST(PushItemFilter, NumbersPlaceholdersAfterThoseAlreadyBound) {
  ItemFilter f;
  f.kinds = {"pdf", "md"};
  f.sources = {"fs"};
  f.exclude_kinds = {"folder"};
  f.uri_prefix = "file:///a/";
  std::string sql;
  // Two values are already bound, so the filter's first placeholder must be ?3. Numbering from the
  // size of this vector keeps the SQL and the bound values in step.
  std::vector<sq::SqlValue> values{std::int64_t{1}, std::int64_t{2}};  // the modification range
  sq::push_item_filter(sql, values, f);
  // One placeholder is used per list entry, in the order kinds, sources, excluded kinds. The
  // prefix then takes two, its lower bound and its successor, where the final slash has become 0.
  EXPECT_EQ(sql,
            " AND i.kind IN (?3, ?4) AND s.kind IN (?5) AND i.kind NOT IN (?6)"
            " AND i.uri >= ?7 AND i.uri < ?8");
  EXPECT_EQ(values, (std::vector<sq::SqlValue>{std::int64_t{1}, std::int64_t{2}, "pdf", "md", "fs", "folder",
                                               "file:///a/", "file:///a0"}));

  ItemFilter empty;
  empty.uri_prefix = "";  // no successor: no condition
  sql.clear();
  values.clear();
  sq::push_item_filter(sql, values, empty);
  EXPECT_EQ(sql, "");
  EXPECT_TRUE(values.empty());
  // The item columns carry the alias i that the filter conditions also use. Only the head and the
  // tail of the list are compared.
  EXPECT_EQ(sq::prefixed_item_cols().substr(0, 18), "i.id, i.source_id,");
  EXPECT_EQ(sq::prefixed_item_cols().substr(sq::prefixed_item_cols().size() - 9), ", i.extra");
}

TEST_F(QueryFixture, LookupsSeeEveryState) {
  // Item a is offline and must still be found by every lookup below, unlike in the listings, which
  // leave offline items out.
  const auto a = item(fs, "file:///r/a.txt", "txt", 1, 10, "inode = 42, state = 'offline'");
  set_hash(a, 9);
  const auto b = item(fs, "file:///r/b.txt", "txt", 1, 20);
  set_hash(b, 9);
  EXPECT_EQ(unwrap(store.get(a))->uri, "file:///r/a.txt");
  // An unknown id is a successful answer without an item, not an error; unwrap would otherwise
  // fail the test.
  EXPECT_EQ(unwrap(store.get(999)), std::nullopt);
  EXPECT_EQ(unwrap(store.find_by_uri(fs, "file:///r/a.txt"))->id, a);
  // The same URI under another source does not count, since the lookup is bound to one source.
  EXPECT_EQ(unwrap(store.find_by_uri(bm, "file:///r/a.txt")), std::nullopt);
  EXPECT_EQ(unwrap(store.find_by_inode(fs, 42))->id, a);
  EXPECT_EQ(unwrap(store.find_by_inode(fs, 43)), std::nullopt);
  EXPECT_EQ(ids(unwrap(store.items_by_hash(hash_of(9)))), (Ids{b, a}));  // newest first
  EXPECT_TRUE(unwrap(store.items_by_hash(hash_of(8))).empty());
}

TEST_F(QueryFixture, ExtraEqualityMatchesStringMembersOnly) {
  const auto dead1 =
      item(bm, "https://z.example/z", "bookmark", 0, 1, R"(extra = '{"link":{"status":"dead"}}')");
  const auto dead2 =
      item(bm, "https://a.example/a", "bookmark", 0, 1, R"(extra = '{"link":{"status":"dead"}}')");
  item(bm, "https://off.example/", "bookmark", 0, 1,
       R"(extra = '{"link":{"status":"dead"}}', state = 'offline')");
  // A numeric status must not match the text "1" that is asked for below.
  item(bm, "https://n.example/", "bookmark", 0, 1, R"(extra = '{"link":{"status":1}}')");
  item(fs, "file:///r/x", "txt", 0, 1, R"(extra = '{"link":{"status":"dead"}}')");  // another kind
  // The second insert comes first, so the result does not follow insertion order. Both items have
  // the same modification time, so that does not decide it either.
  EXPECT_EQ(ids(unwrap(store.find_extra_eq("bookmark", "$.link.status", "dead", 200))), (Ids{dead2, dead1}));
  EXPECT_EQ(unwrap(store.count_extra_eq("bookmark", "$.link.status", "dead")), 2);
  EXPECT_EQ(unwrap(store.count_extra_eq("bookmark", "$.link.status", "1")), 0);
  // A limit of 0 gives an empty list and does not mean unlimited.
  EXPECT_TRUE(unwrap(store.find_extra_eq("bookmark", "$.link.status", "dead", 0)).empty());
}

TEST_F(QueryFixture, FindItemsAppliesEveryFilterNewestFirst) {
  const auto pdf = item(fs, "file:///r/docs/a.pdf", "pdf", 5, 300);
  const auto md = item(fs, "file:///r/docs/b.md", "md", 5, 200);
  const auto folder = item(fs, "file:///r/docs", "folder", 0, 400);
  const auto other = item(fs, "file:///r/docs0/c.pdf", "pdf", 5, 100);
  const auto mark = item(bm, "https://x.example/", "bookmark", 0, 250);
  // This item has the newest time of all, so it would head the lists if offline items were not
  // left out.
  item(fs, "file:///r/docs/off.pdf", "pdf", 5, 500, "state = 'offline'");

  EXPECT_EQ(ids(unwrap(store.find_items({}, 10))), (Ids{folder, pdf, mark, md, other}));
  EXPECT_EQ(ids(unwrap(store.find_items({}, 2))), (Ids{folder, pdf}));
  ItemFilter f;
  // The trailing slash keeps out the folder itself, whose URI ends in docs, and docs0/c.pdf, which
  // sorts at or after the upper bound docs0.
  f.uri_prefix = "file:///r/docs/";
  EXPECT_EQ(ids(unwrap(store.find_items(f, 10))), (Ids{pdf, md}));
  // Conditions are joined with AND: the folder has an allowed kind but lies outside the prefix, so
  // only the PDF is left.
  f.kinds = {"pdf", "folder"};
  EXPECT_EQ(ids(unwrap(store.find_items(f, 10))), (Ids{pdf}));
  ItemFilter g;
  // The filter names the kind of the source, not its id or the kind of the item.
  g.sources = {"bookmark"};
  EXPECT_EQ(ids(unwrap(store.find_items(g, 10))), (Ids{mark}));
  g.sources.clear();
  g.exclude_kinds = {"folder", "bookmark"};
  // The PDF at exactly 300 is out and the item at exactly 100 is in.
  g.modified = std::pair<std::int64_t, std::int64_t>{100, 300};  // [100, 300)
  EXPECT_EQ(ids(unwrap(store.find_items(g, 10))), (Ids{md, other}));
}

TEST_F(QueryFixture, LargestItemsSkipFoldersAndIgnoreTheModifiedRange) {
  const auto big = item(fs, "file:///r/big.iso", "archive", 900, 1);
  const auto tie1 = item(fs, "file:///r/t1.mov", "video", 500, 1);
  const auto tie2 = item(fs, "file:///r/t2.mov", "video", 500, 1);
  item(fs, "file:///r/small.txt", "txt", 10, 1);
  item(fs, "file:///r/folder", "folder", 5000, 1);
  item(fs, "file:///r/gone.iso", "archive", 5000, 1, "state = 'offline'");
  ItemFilter f;
  // Every item here was modified at 1, so applying this range would empty the results.
  f.modified = std::pair<std::int64_t, std::int64_t>{1000, 2000};
  // The arguments after the filter are the minimum size, the limit and the offset. The minimum of
  // 100 drops small.txt with its 10 bytes, and the two videos of equal size keep a fixed order so
  // that paging stays stable.
  EXPECT_EQ(ids(unwrap(store.largest_items(f, 100, 10, 0))), (Ids{big, tie1, tie2}));
  EXPECT_EQ(ids(unwrap(store.largest_items(f, 100, 2, 1))), (Ids{tie1, tie2}));
  f.kinds = {"video"};
  EXPECT_EQ(ids(unwrap(store.largest_items(f, 0, 10, 0))), (Ids{tie1, tie2}));
}

TEST_F(QueryFixture, TimelineOrdersByTheLatestTimeInsideTheWindow) {
  // An item is placed by the later of its two times that fall inside 100 to 200. This one counts
  // as 150 because 50 is outside, the next as 120 because 250 is outside, and the third as 180
  // because both of its times fit.
  const auto at150 = item(fs, "file:///r/a", "txt", 1, 150, "created_at = 50");
  const auto at120 = item(fs, "file:///r/b", "txt", 1, 250, "created_at = 120");
  const auto at180 = item(fs, "file:///r/c", "txt", 1, 180, "created_at = 120");
  item(fs, "file:///r/d", "txt", 1, 250, "created_at = 50");  // both outside
  const auto no_birth = item(fs, "file:///r/e", "txt", 1, 130);
  const auto tie = item(fs, "file:///r/f", "txt", 1, 150);
  item(fs, "file:///r/g", "txt", 1, 160, "state = 'offline'");
  item(fs, "file:///r/h", "folder", 0, 170);
  ItemFilter f;
  f.exclude_kinds = {"folder"};
  // No item has a time in this range, so the list would be empty if it were applied.
  f.modified = std::pair<std::int64_t, std::int64_t>{0, 1};  // not applied here
  EXPECT_EQ(ids(unwrap(store.items_changed_between(100, 200, f, 10, 0))),
            (Ids{at180, at150, tie, no_birth, at120}));
  // A limit of 2 after skipping 2 gives the third and fourth entries of the full list above.
  EXPECT_EQ(ids(unwrap(store.items_changed_between(100, 200, f, 2, 2))), (Ids{tie, no_birth}));
}

TEST_F(QueryFixture, DuplicateGroupsByWastedBytes) {
  // Wasted bytes are the size times the copies beyond the first: 2 × 10 = 20 here and 1 × 100 =
  // 100 for the next group.
  for (int i = 0; i < 3; ++i)
    set_hash(item(fs, fmt::format("file:///r/s{}", i), "txt", 10, 1), 1);  // wastes 20
  for (int i = 0; i < 2; ++i)
    set_hash(item(fs, fmt::format("file:///r/b{}", i), "txt", 100, 1), 2);       // wastes 100
  set_hash(item(fs, "file:///r/b-off", "txt", 100, 1, "state = 'offline'"), 2);  // does not count
  set_hash(item(fs, "file:///r/lone", "txt", 1000, 1), 3);
  // The second copy is offline, which leaves one live copy and so no duplicate, despite the large
  // size.
  set_hash(item(fs, "file:///r/lone-off", "txt", 1000, 1, "state = 'offline'"), 3);  // not a group
  using Groups = std::vector<std::pair<Hash, std::uint64_t>>;
  // The larger waste comes first. The number beside each hash is the size of one copy, so hash 1
  // shows 10 and not its waste of 20.
  EXPECT_EQ(unwrap(store.duplicate_hashes(0, 10, 0)), (Groups{{hash_of(2), 100}, {hash_of(1), 10}}));
  EXPECT_EQ(unwrap(store.duplicate_hashes(0, 1, 1)), (Groups{{hash_of(1), 10}}));
  // Group 1 falls below 50 both by size (10) and by waste (20), so only group 2 is left.
  EXPECT_EQ(unwrap(store.duplicate_hashes(50, 10, 0)), (Groups{{hash_of(2), 100}}));
  // A stored hash that is not 32 bytes is skipped.
  for (int i = 0; i < 2; ++i)
    item(fs, fmt::format("file:///r/w{}", i), "txt", 5000, 1, "content_hash = zeroblob(16)");
  // The two 5000-byte rows share a 16-byte hash and would lead the list if they counted; the two
  // earlier groups remain alone.
  EXPECT_EQ(unwrap(store.duplicate_hashes(0, 10, 0)).size(), 2u);
}

TEST_F(QueryFixture, LevelCountsPerSource) {
  item(fs, "file:///r/a", "txt", 1, 1, "state = 'offline'");                     // level 0, stuck
  item(fs, "file:///r/b", "txt", 1, 1, "index_level = 1, state = 'needs_ocr'");  // level 1, not stuck
  item(fs, "file:///r/c", "txt", 1, 1, "index_level = 3");
  item(bm, "https://x.example/", "bookmark", 0, 1, "index_level = 2, state = 'unsupported'");
  // A source whose items have all been deleted must not appear in the result, not even with zero
  // counts.
  const auto gone = add_source(store, "/gone");
  item(gone, "file:///gone/x", "txt", 1, 1);
  writer_exec(store, fmt::format("DELETE FROM item WHERE source_id = {}", gone));
  const auto counts = unwrap(store.level_histograms_by_source());
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].source_id, fs);
  // The index into each array is the level, from 0 to 3. The offline item counts in all but not in
  // not_stuck, so level 0 reads 1 here and 0 below.
  EXPECT_EQ(counts[0].all, (std::array<std::uint64_t, 4>{1, 1, 0, 1}));
  EXPECT_EQ(counts[0].not_stuck, (std::array<std::uint64_t, 4>{0, 1, 0, 1}));
  EXPECT_EQ(counts[1].source_id, bm);
  EXPECT_EQ(counts[1].all, (std::array<std::uint64_t, 4>{0, 0, 1, 0}));
  // An unsupported item is stuck too, so the only bookmark disappears from these counts.
  EXPECT_EQ(counts[1].not_stuck, (std::array<std::uint64_t, 4>{0, 0, 0, 0}));
}

TEST_F(QueryFixture, BacklogListsOkItemsWithoutAJobForTheirNextLevel) {
  const auto fresh = item(fs, "file:///r/fresh", "txt", 1, 1);
  const auto extracted = item(fs, "file:///r/extracted", "txt", 1, 1, "index_level = 1");
  const auto failed_job = item(fs, "file:///r/failed", "txt", 1, 1);
  const auto queued = item(fs, "file:///r/queued", "txt", 1, 1, "index_level = 1");
  const auto wrong_level_job = item(fs, "file:///r/other-job", "txt", 1, 1);
  // Items at level 2 or 3 are not backlog, even without a job.
  item(fs, "file:///r/done", "txt", 1, 1, "index_level = 2");
  item(fs, "file:///r/top", "txt", 1, 1, "index_level = 3");
  item(fs, "file:///r/unsupported", "txt", 1, 1, "state = 'unsupported'");
  item(fs, "file:///r/offline", "txt", 1, 1, "index_level = 1, state = 'offline'");
  ok(store.enqueue(failed_job, 1, 1.0));
  // This runs before the other jobs are enqueued, so each claim can only return this one. After
  // the third failure the job still keeps its item out of the backlog.
  for (int i = 0; i < 3; ++i) ok(store.fail(unwrap(store.claim(1, 1)).at(0).id, "x"));
  ok(store.enqueue(queued, 2, 1.0));
  // This item is at level 0, so its next level is 1 and a job for level 2 does not cover it. The
  // queued item above is at level 1, where the same kind of job does.
  ok(store.enqueue(wrong_level_job, 2, 1.0));

  auto entries = unwrap(store.backlog(100));
  // Sorting by id makes the checks independent of the order in which the backlog comes back.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first.id < b.first.id; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first.id, fresh);
  EXPECT_EQ(entries[0].second, 1);
  EXPECT_EQ(entries[1].first.id, extracted);
  // The second part of an entry is the level to reach next, one above the item's current level 1.
  EXPECT_EQ(entries[1].second, 2);
  EXPECT_EQ(entries[2].first.id, wrong_level_job);
  EXPECT_EQ(entries[2].second, 1);
  EXPECT_EQ(unwrap(store.backlog(1)).size(), 1u);
}

TEST_F(QueryFixture, IdListsByLevelAndState) {
  const auto l0 = item(fs, "file:///r/0", "txt", 1, 1);
  const auto l2 = item(fs, "file:///r/2", "txt", 1, 1, "index_level = 2, state = 'too_large'");
  const auto l3 = item(fs, "file:///r/3", "txt", 1, 1, "index_level = 3, state = 'too_large'");
  // With true the level is a lower bound, with false it must match exactly. The state plays no
  // part, as these items are too_large and are still listed.
  EXPECT_EQ(unwrap(store.ids_at_level(2, true)), (Ids{l2, l3}));
  EXPECT_EQ(unwrap(store.ids_at_level(2, false)), (Ids{l2}));
  EXPECT_EQ(unwrap(store.ids_at_level(0, true)), (Ids{l0, l2, l3}));
  EXPECT_EQ(unwrap(store.ids_in_state(ItemState::TooLarge)), (Ids{l2, l3}));
  EXPECT_TRUE(unwrap(store.ids_in_state(ItemState::CloudOnly)).empty());
}

TEST_F(QueryFixture, UriListsUnderAPrefixUseAByteRange) {
  const auto a = item(fs, "file:///r/a/x.txt", "txt", 3, 7);
  const auto ab = item(fs, "file:///r/a/b/y.txt", "txt", 4, 8);
  const auto sibling = item(fs, "file:///r/a0", "txt", 1, 1);
  item(fs, "file:///r/b", "txt", 1, 1);
  item(bm, "file:///r/a/other-source", "txt", 1, 1);
  auto under = unwrap(store.list_uris_under(fs, "file:///r/a/"));
  std::sort(under.begin(), under.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  ASSERT_EQ(under.size(), 2u);
  EXPECT_EQ(under[0].id, a);
  EXPECT_EQ(under[0].uri, "file:///r/a/x.txt");
  EXPECT_EQ(under[0].modified_at, 7);
  EXPECT_EQ(under[0].size, 3);
  EXPECT_EQ(under[1].id, ab);
  EXPECT_EQ(unwrap(store.list_uris_under(fs, "file:///r/a")).size(),
            3u);  // the sibling a0 starts with it too
  (void)sibling;
  // An empty prefix has no successor, so it must select the whole source without an upper bound.
  EXPECT_EQ(unwrap(store.list_uris_under(fs, "")).size(), unwrap(store.list_uris(fs)).size());
  EXPECT_EQ(unwrap(store.list_uris(fs)).size(), 4u);
  // An unknown source id gives an empty list and not an error.
  EXPECT_TRUE(unwrap(store.list_uris(999)).empty());

  // The same rows streamed: here every range is a large part of the table and is read in one
  // pass over it; with many more items elsewhere, the small ranges go through the index.
  const auto same_rows_streamed = [&] {
    // The prefixes select two, three and all four rows of the source.
    for (const std::string prefix : {"file:///r/a/", "file:///r/a", ""}) {
      std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>> listed, streamed;
      for (const auto& row : unwrap(store.list_uris_under(fs, prefix)))
        listed.emplace_back(row.id, row.uri, row.modified_at, row.size);
      auto sink = [&](std::int64_t id, std::string_view uri, std::int64_t modified_at, std::int64_t size) {
        // A string_view does not own its bytes, so the URI is copied to outlive the callback.
        streamed.emplace_back(id, std::string(uri), modified_at, size);
      };
      ASSERT_TRUE(store.each_uri_under(fs, prefix, SqliteStore::UriRowSink(sink)).has_value());
      // Both sides are sorted because the rows may arrive in a different order depending on how
      // the range is read.
      std::sort(listed.begin(), listed.end());
      std::sort(streamed.begin(), streamed.end());
      EXPECT_EQ(streamed, listed) << prefix;
    }
  };
  same_rows_streamed();
  // The new items belong to the other source, so the expected rows stay the same while their share
  // of the table shrinks. The second run then compares the results under the other way of reading.
  add_numbered_items(store, bm, 100);
  same_rows_streamed();
}

}  // namespace
