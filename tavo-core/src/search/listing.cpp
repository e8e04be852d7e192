#include "search/listing.hpp"

#include <fmt/format.h>

#include "tavo_core/store/sqlite/item_row.hpp"
#include "tavo_core/store/sqlite/item_sql.hpp"

namespace tavo_core::search {

using namespace store::sqlite;

std::expected<std::optional<std::unordered_set<std::int64_t>>, store::StoreError> tag_set(
    const SqliteStore& store, std::span<const std::string> tags) {
  if (tags.empty()) return std::nullopt;
  auto t = store.items_with_all_tags(tags);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::unordered_set<std::int64_t>>(std::move(*t));
}

std::expected<std::vector<model::Item>, store::StoreError> newest_items_page(const SqliteStore& store,
                                                                             const store::ItemFilter& filter,
                                                                             std::int64_t limit,
                                                                             std::int64_t offset) {
  std::string sql =
      fmt::format("SELECT {} FROM item i JOIN source s ON s.id = i.source_id WHERE i.state != 'offline'",
                  prefixed_item_cols());
  std::vector<SqlValue> values;
  if (filter.modified) {
    sql += " AND i.modified_at >= ?1 AND i.modified_at < ?2";
    values = {filter.modified->first, filter.modified->second};
  }
  push_item_filter(sql, values, filter);
  sql += fmt::format(" ORDER BY i.modified_at DESC, i.id LIMIT {} OFFSET {}", limit, offset);
  return store.read([&](Connection& c) -> std::expected<std::vector<model::Item>, store::StoreError> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_values(*st, values); !b) return std::unexpected(std::move(b.error()));
    std::vector<model::Item> out;
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto item = row_to_item(*st);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  });
}

}  // namespace tavo_core::search
