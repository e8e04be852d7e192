// Tags: creation and linking, listing order, detaching and confirming by name across facets,
// and the all-of filter.
#include <algorithm>

#include "item_rows_support.hpp"
#include "tavo_core/store/tag_store.hpp"

namespace {

using namespace store_test;
using tavo_core::store::ItemTag;
using Tags = std::vector<std::pair<std::string, std::string>>;
using Ids = std::unordered_set<std::int64_t>;
// Checked at compile time, so a method of SqliteStore that drifts from the TagStore concept stops
// the build here instead of failing a test.
static_assert(tavo_core::store::TagStore<SqliteStore>);

// Members initialise in declaration order, so the folder exists before the store opens in it and
// the source row before items refer to it. Destruction runs in reverse and closes the store before
// its folder goes.
struct TagsFixture : ::testing::Test {
  TempDir dir;
  SqliteStore store = open_store(dir / "tavo.db");
  std::int64_t source = add_source(store);
  TagsFixture() { add_numbered_items(store, source, 3); }  // items 1, 2, 3

  // Flattens each link to "facet/name origin confirmed", or "-" in the last place while
  // unconfirmed, so one vector comparison checks order, origin and state together.
  std::vector<std::string> listed(std::int64_t item) {
    std::vector<std::string> out;
    for (const ItemTag& t : unwrap(store.tags_for(item))) {
      out.push_back(fmt::format("{}/{} {} {}", t.facet, t.name, t.origin, t.confirmed ? "confirmed" : "-"));
    }
    return out;
  }
  Ids with_all(std::vector<std::string> names) { return unwrap(store.items_with_all_tags(names)); }
};

TEST_F(TagsFixture, AddLinksOnceAndListsByFacetThenName) {
  ok(store.add_tags(1, Tags{{"x", "custom"}}, "ai"));
  // x is already linked with origin "ai". Adding it again as "user" succeeds but leaves the first
  // origin in place, while b and a are linked as "user".
  ok(store.add_tags(1, Tags{{"x", "custom"}, {"b", "client"}, {"a", "custom"}}, "user"));
  EXPECT_EQ(listed(1), (std::vector<std::string>{"client/b user -", "custom/a user -", "custom/x ai -"}));
  EXPECT_EQ(writer_value<std::int64_t>(store, "SELECT count(*) FROM tag"), 3);
  ok(store.add_tags(2, Tags{{"x", "custom"}}, "ai"));  // shares the tag row
  EXPECT_EQ(writer_value<std::int64_t>(store, "SELECT count(*) FROM tag"), 3);
  EXPECT_TRUE(listed(3).empty());
  EXPECT_TRUE(listed(999).empty());
}

TEST_F(TagsFixture, MissingItemIsNotFoundEvenWithoutTags) {
  // The empty list matters: with nothing to insert, no constraint could fail, so the missing item
  // has to be detected on its own.
  for (const Tags& tags : {Tags{}, Tags{{"x", "custom"}}}) {
    auto r = store.add_tags(42, tags, "ai");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "not found: item 42");
  }
  // The failed call that carried x leaves no tag row behind.
  EXPECT_EQ(writer_value<std::int64_t>(store, "SELECT count(*) FROM tag"), 0);
  ok(store.add_tags(1, Tags{}, "ai"));
}

TEST_F(TagsFixture, RemoveAndConfirmActOnTheNameInEveryFacet) {
  ok(store.add_tags(1, Tags{{"x", "client"}, {"x", "project"}, {"y", "custom"}}, "ai"));
  ok(store.add_tags(2, Tags{{"z", "custom"}}, "ai"));

  ok(store.confirm_tag(1, "x"));
  ok(store.confirm_tag(1, "x"));  // already confirmed still counts as changed
  EXPECT_EQ(listed(1),
            (std::vector<std::string>{"client/x ai confirmed", "custom/y ai -", "project/x ai confirmed"}));

  auto foreign = store.confirm_tag(1, "z");  // another item carries z
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "not found: item 1 上的标签 z");

  ok(store.remove_tag(1, "x"));
  EXPECT_EQ(listed(1), (std::vector<std::string>{"custom/y ai -"}));
  auto again = store.remove_tag(1, "x");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<StoreError::NotFound>());
  // The two rows are client/x and project/x: removal deletes links, not tags.
  EXPECT_EQ(writer_value<std::int64_t>(store, "SELECT count(*) FROM tag WHERE name = 'x'"), 2);  // tags stay
}

TEST_F(TagsFixture, AllOfFilterMatchesNamesNotFacets) {
  ok(store.add_tags(1, Tags{{"a", "client"}, {"b", "custom"}}, "ai"));
  // Item 2 has two links matching {a, b}, as many as the names asked for. A filter that counted
  // links instead of distinct names would wrongly return it.
  ok(store.add_tags(2, Tags{{"a", "client"}, {"a", "project"}}, "ai"));  // a twice, no b
  ok(store.add_tags(3, Tags{{"b", "custom"}}, "ai"));

  EXPECT_EQ(with_all({"a", "b"}), (Ids{1}));
  EXPECT_EQ(with_all({"a"}), (Ids{1, 2}));
  EXPECT_EQ(with_all({"b"}), (Ids{1, 3}));
  EXPECT_EQ(with_all({"a", "c"}), Ids{});
  // An empty list matches no item, not every item.
  EXPECT_EQ(with_all({}), Ids{});
  // A repeated name asks for nothing more than the name once.
  EXPECT_EQ(with_all({"a", "a"}), (Ids{1, 2}));
  // Three entries but two distinct names: comparing against the list's length would lose item 1.
  EXPECT_EQ(with_all({"b", "a", "b"}), (Ids{1}));
  // Names are bound, never spliced into the statement.
  EXPECT_EQ(with_all({"a') OR 1=1 --"}), Ids{});
}

TEST_F(TagsFixture, DeletingTheItemDropsItsLinks) {
  ok(store.add_tags(1, Tags{{"a", "custom"}}, "ai"));
  // Plain SQL bypasses the tag methods, so the link has to disappear through the database's own
  // rules.
  writer_exec(store, "DELETE FROM item WHERE id = 1");
  EXPECT_EQ(writer_value<std::int64_t>(store, "SELECT count(*) FROM item_tag"), 0);
  EXPECT_EQ(with_all({"a"}), Ids{});
}

}  // namespace
