// Item listings the search engine needs beyond the store's own: the newest items passing a
// filter, one page at a time, in a fixed order (modification time descending, then id), so that
// consecutive pages neither repeat nor skip rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tavo_core/model/item.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/item_filter.hpp"
#include "tavo_core/store/sqlite/store.hpp"

namespace tavo_core::search {

// The ids of the items carrying every named tag; none (no condition) for an empty list.
std::expected<std::optional<std::unordered_set<std::int64_t>>, store::StoreError> tag_set(
    const store::sqlite::SqliteStore& store, std::span<const std::string> tags);

// The items with these ids, one read for all (ids that do not resolve are missing from the map).
std::expected<std::unordered_map<std::int64_t, model::Item>, store::StoreError> items_by_ids(
    const store::sqlite::SqliteStore& store, std::span<const std::int64_t> ids);

// Every item of each content hash, as the store's items_by_hash gives them (offline ones too,
// newest modification first, then id), one read for all.
std::expected<std::unordered_map<model::Hash, std::vector<model::Item>>, store::StoreError> items_by_hashes(
    const store::sqlite::SqliteStore& store, std::span<const model::Hash> hashes);

// Like the store's find_items (non-offline items of existing sources passing every member of the
// filter, the modification range included), with an offset.
std::expected<std::vector<model::Item>, store::StoreError> newest_items_page(
    const store::sqlite::SqliteStore& store, const store::ItemFilter& filter, std::int64_t limit,
    std::int64_t offset);

}  // namespace tavo_core::search
