#include "tavo_connectors/bookmark/duplicates.hpp"

#include <gtest/gtest.h>

#include "tavo_core/store/sqlite/store.hpp"
#include "tests/bookmark/store_fixture.hpp"

namespace bm = tavo_connectors::bookmark;
using bm::DuplicateGroup;
using bm::Place;
using tavo_core::model::ItemMeta;

namespace {

class Duplicates : public bookmark_test::StoreTest {
 protected:
  std::vector<std::int64_t> add(std::int64_t source,
                                std::vector<std::pair<std::string, nlohmann::json>> items) {
    std::vector<ItemMeta> metas;
    for (auto& [uri, extra] : items) {
      ItemMeta m;
      m.uri = uri;
      m.title = uri;
      m.kind = "bookmark";
      m.extra = extra;
      metas.push_back(std::move(m));
    }
    return *store().upsert_items(source, metas);
  }
  std::vector<DuplicateGroup> groups() {
    auto g = bm::duplicate_groups(store());
    EXPECT_TRUE(g) << (g ? "" : g.error().message());
    return g ? *g : std::vector<DuplicateGroup>{};
  }
};

TEST_F(Duplicates, GroupsByNormalisedAddressAcrossSources) {
  EXPECT_TRUE(groups().empty());
  auto chrome = *store().ensure_source("bookmark", "/c/Bookmarks");
  auto fs_source = *store().ensure_source("fs", "/home/u");
  auto safari = *store().ensure_source("bookmark", "/s/Bookmarks.plist");
  nlohmann::json two_paths = {{"folders", {{"Bar"}, {"Bar", "Work"}}}};
  nlohmann::json bar = {{"folders", {{"Bar"}}}};
  auto c = add(chrome, {{"https://a.example/x?utm_source=m#top", bar},
                        {"https://twice.example/", two_paths},
                        {"https://once.example/", bar},
                        {"HTTPS://A.EXAMPLE/x/", {{"folders", "not a list"}}}});
  add(fs_source, {{"https://once.example/", bar}, {"https://twice.example/", bar}});
  auto s = add(safari, {{"https://a.example/x", nlohmann::json::object()}});

  std::vector<DuplicateGroup> want = {
      {"https://a.example/x", {{{"Bar"}, c[0], chrome}, {{}, c[3], chrome}, {{}, s[0], safari}}},
      {"https://twice.example/", {{{"Bar"}, c[1], chrome}, {{"Bar", "Work"}, c[1], chrome}}},
  };
  EXPECT_EQ(groups(), want);
}

TEST_F(Duplicates, ReadsOneSnapshot) {
  auto chrome = *store().ensure_source("bookmark", "/c/Bookmarks");
  add(chrome, {{"https://a/", nlohmann::json::object()}, {"https://a/#x", nlohmann::json::object()}});
  // Inside the caller's transaction a concurrent deletion is not seen.
  auto r = store().read([&](tavo_core::store::sqlite::Connection& c)
                            -> std::expected<std::size_t, tavo_core::store::StoreError> {
    if (auto b = c.exec("BEGIN"); !b) return std::unexpected(b.error());
    auto before = bm::duplicate_groups_on(c);
    if (!before) return std::unexpected(before.error());
    auto ids = store().list_uris(chrome);
    std::vector<std::int64_t> all;
    for (auto& row : *ids) all.push_back(row.id);
    if (auto d = store().delete_items(all); !d) return std::unexpected(d.error());
    auto after = bm::duplicate_groups_on(c);
    c.rollback_if_open();
    if (!after) return std::unexpected(after.error());
    EXPECT_EQ(*before, *after);
    return after->size();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_TRUE(groups().empty());
}

}  // namespace
