/*
 * Groups bookmarks whose addresses normalize to the same URL. It reads every bookmark item through
 * one query, collects a place per folder path under the normalized URL, and keeps the URLs with
 * more than one place. Any store error ends the run without a partial result.
 */
#include "tavo_connectors/bookmark/duplicates.hpp"

#include <map>

#include "tavo_connectors/bookmark/address.hpp"
#include "tavo_core/store/sqlite/item_row.hpp"
#include "tavo_core/store/sqlite/item_sql.hpp"

namespace tavo_connectors::bookmark {

using tavo_core::store::StoreError;
using tavo_core::store::sqlite::Connection;

std::expected<std::vector<DuplicateGroup>, StoreError> duplicate_groups_on(Connection& reader) {
  // One statement over the bookmark sources' items, by source id and then the item table's own
  // order within a source (what listing a source's items gives).
  std::string sql = "SELECT " + tavo_core::store::sqlite::prefixed_item_cols();
  sql += " FROM source s JOIN item i ON i.source_id = s.id WHERE s.kind = 'bookmark' ORDER BY s.id, i.rowid";
  auto st = reader.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  // An ordered map, so the groups come out sorted by normalized URL, while the places in each keep
  // the query's order.
  std::map<std::string, std::vector<Place>> by_url;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto item = tavo_core::store::sqlite::row_to_item(*st);
    if (!item) return std::unexpected(std::move(item.error()));
    auto& places = by_url[normalize_url(item->uri)];
    auto paths = folders_of(*item);
    if (paths.empty()) {
      places.push_back(Place{{}, item->id, item->source_id});
    } else {
      for (auto& path : paths) places.push_back(Place{std::move(path), item->id, item->source_id});
    }
  }
  std::vector<DuplicateGroup> groups;
  for (auto& [url, places] : by_url) {
    // Counts places, not items: one item filed in two folders forms a group by itself.
    if (places.size() > 1) groups.push_back(DuplicateGroup{url, std::move(places)});
  }
  return groups;
}

}  // namespace tavo_connectors::bookmark
