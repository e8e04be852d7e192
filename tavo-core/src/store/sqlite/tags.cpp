// Tags on items (tables tag and item_tag).
//
// A tag is identified by (facet, name); the same name may exist once per facet, and tag rows are
// never deleted. Detaching, confirming and the all-of filter match tags by name alone, so a name
// that lives in several facets acts as one tag there.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {
namespace {

// Runs a per-name link statement (?1 item, ?2 name) and turns "no link changed" into NotFound.
std::expected<void, StoreError> change_links(Connection& c, std::string_view sql, std::int64_t item_id,
                                             std::string_view name) {
  auto st = TAVO_TRY(c.prepare(sql));
  if (auto b = st.bind_all(item_id, name); !b) return b;
  auto changed = TAVO_TRY(st.run());
  if (changed == 0)
    return std::unexpected(StoreError::not_found(fmt::format("item {} 上的标签 {}", item_id, name)));
  return {};
}

}  // namespace

std::expected<void, StoreError> SqliteStore::add_tags(
    std::int64_t item_id, std::span<const std::pair<std::string, std::string>> tags,
    std::string_view origin) const {
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    auto exists = TAVO_TRY(c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM item WHERE id = ?1)", item_id));
    if (!exists) return std::unexpected(StoreError::not_found(fmt::format("item {}", item_id)));
    for (const auto& [name, facet] : tags) {
      auto tag = TAVO_TRY(c.execute("INSERT OR IGNORE INTO tag(name, facet) VALUES (?1, ?2)", name, facet));
      TAVO_TRY(
          c.execute("INSERT OR IGNORE INTO item_tag(item_id, tag_id, origin, confirmed)\n"
                    "SELECT ?1, id, ?4, 0 FROM tag WHERE name = ?2 AND facet = ?3",
                    item_id, name, facet, origin));
    }
    return {};
  });
}

std::expected<std::vector<ItemTag>, StoreError> SqliteStore::tags_for(std::int64_t item_id) const {
  return read([&](Connection& c) -> std::expected<std::vector<ItemTag>, StoreError> {
    auto st = TAVO_TRY(
        c.cached_bound("SELECT t.name, t.facet, it.origin, it.confirmed FROM item_tag it\n"
                       "JOIN tag t ON t.id = it.tag_id WHERE it.item_id = ?1 ORDER BY t.facet, t.name",
                       item_id));
    std::vector<ItemTag> out;
    TAVO_TRY(st.each_row([&](const Statement& row) {
      out.push_back(ItemTag{row.text(0), row.text(1), row.text(2), row.get<bool>(3)});
    }));
    return out;
  });
}

std::expected<void, StoreError> SqliteStore::remove_tag(std::int64_t item_id, std::string_view name) const {
  return write([&](Connection& c) {
    return change_links(
        c, "DELETE FROM item_tag WHERE item_id = ?1 AND tag_id IN (SELECT id FROM tag WHERE name = ?2)",
        item_id, name);
  });
}

std::expected<void, StoreError> SqliteStore::confirm_tag(std::int64_t item_id, std::string_view name) const {
  return write([&](Connection& c) {
    return change_links(c,
                        "UPDATE item_tag SET confirmed = 1\n"
                        "WHERE item_id = ?1 AND tag_id IN (SELECT id FROM tag WHERE name = ?2)",
                        item_id, name);
  });
}

std::expected<std::unordered_set<std::int64_t>, StoreError> SqliteStore::items_with_all_tags(
    std::span<const std::string> names) const {
  // The HAVING clause counts distinct names, so the list must be distinct too: a name given twice
  // would otherwise ask for one more name than any item can carry.
  std::vector<std::string_view> distinct(names.begin(), names.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.empty()) return std::unordered_set<std::int64_t>{};

  std::string placeholders;
  for (std::size_t i = 1; i <= distinct.size(); ++i)
    placeholders += fmt::format("{}?{}", i > 1 ? ", " : "", i);
  const std::string sql = fmt::format(
      "SELECT it.item_id FROM item_tag it JOIN tag t ON t.id = it.tag_id\n"
      "WHERE t.name IN ({}) GROUP BY it.item_id\n"
      "HAVING count(DISTINCT t.name) = {}",
      placeholders, distinct.size());
  return read([&](Connection& c) -> std::expected<std::unordered_set<std::int64_t>, StoreError> {
    auto st = TAVO_TRY(c.prepare(sql));
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      TAVO_TRY(st.bind(static_cast<int>(i + 1), distinct[i]));
    }
    std::unordered_set<std::int64_t> ids;
    TAVO_TRY(st.each_row([&](const Statement& row) { ids.insert(row.int64(0)); }));
    return ids;
  });
}

}  // namespace tavo_core::store::sqlite
