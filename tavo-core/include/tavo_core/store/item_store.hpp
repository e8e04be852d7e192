// ItemStore: the items of every source (one row per source and URI), their index level and
// state, and the queries the engines and the service run over them; plus bulk-load mode for the
// first import of a source. Engines take the store as a template parameter constrained by this
// concept (or by a narrower one: ChunkStore, VectorStore, …); nothing dispatches at run time.
// What each operation promises is written beside its declaration in sqlite/store.hpp.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tavo_core/model.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/item_filter.hpp"

namespace tavo_core::store {

template <typename S>
concept ItemStore = requires(const S& s, std::int64_t id, std::uint8_t level, bool flag,
                             std::string_view text, std::span<const model::ItemMeta> metas,
                             std::span<const std::int64_t> ids, model::ItemState state,
                             const model::Hash& hash, const nlohmann::json& patch, const ItemFilter& filter) {
  // Writes: level-0 rows, index levels and states, renames, deletion with unshared content.
  { s.upsert_items(id, metas) } -> std::same_as<StoreResult<std::vector<std::int64_t>>>;
  { s.advance_level(id, level, level) } -> std::same_as<StoreResult<bool>>;
  { s.reset_level(id) } -> std::same_as<StoreResult<void>>;
  { s.set_state(id, state) } -> std::same_as<StoreResult<void>>;
  { s.set_content_hash(id, hash) } -> std::same_as<StoreResult<void>>;
  { s.merge_extra(id, patch) } -> std::same_as<StoreResult<void>>;
  { s.rename(id, text, text) } -> std::same_as<StoreResult<void>>;
  { s.delete_items(ids) } -> std::same_as<StoreResult<void>>;
  { s.restrict(ids) } -> std::same_as<StoreResult<void>>;
  { s.unrestrict(ids) } -> std::same_as<StoreResult<void>>;
  { s.skip_l2(ids) } -> std::same_as<StoreResult<void>>;
  { s.requeue_extract_failed(id) } -> std::same_as<StoreResult<std::uint64_t>>;
  // Bulk load of a first import into an empty item table.
  { s.begin_bulk_load() } -> std::same_as<StoreResult<bool>>;
  { s.end_bulk_load() } -> std::same_as<StoreResult<void>>;
  // Queries: lookups, filtered listings, duplicates, progress counts, backlog, id and URI lists.
  { s.get(id) } -> std::same_as<StoreResult<std::optional<model::Item>>>;
  { s.find_by_uri(id, text) } -> std::same_as<StoreResult<std::optional<model::Item>>>;
  { s.find_by_inode(id, id) } -> std::same_as<StoreResult<std::optional<model::Item>>>;
  { s.find_extra_eq(text, text, text, id) } -> std::same_as<StoreResult<std::vector<model::Item>>>;
  { s.count_extra_eq(text, text, text) } -> std::same_as<StoreResult<std::int64_t>>;
  { s.items_by_hash(hash) } -> std::same_as<StoreResult<std::vector<model::Item>>>;
  { s.find_items(filter, id) } -> std::same_as<StoreResult<std::vector<model::Item>>>;
  { s.largest_items(filter, id, id, id) } -> std::same_as<StoreResult<std::vector<model::Item>>>;
  { s.items_changed_between(id, id, filter, id, id) } -> std::same_as<StoreResult<std::vector<model::Item>>>;
  {
    s.duplicate_hashes(id, id, id)
    } -> std::same_as<StoreResult<std::vector<std::pair<model::Hash, std::uint64_t>>>>;
  { s.level_histograms_by_source() } -> std::same_as<StoreResult<std::vector<SourceLevelCounts>>>;
  { s.backlog(id) } -> std::same_as<StoreResult<std::vector<std::pair<model::Item, std::uint8_t>>>>;
  { s.ids_at_level(level, flag) } -> std::same_as<StoreResult<std::vector<std::int64_t>>>;
  { s.ids_in_state(state) } -> std::same_as<StoreResult<std::vector<std::int64_t>>>;
  { s.list_uris(id) } -> std::same_as<StoreResult<std::vector<model::UriRow>>>;
  { s.list_uris_under(id, text) } -> std::same_as<StoreResult<std::vector<model::UriRow>>>;
  {
    s.search_title(text, std::uint64_t{})
    } -> std::same_as<StoreResult<std::vector<std::pair<std::int64_t, float>>>>;
};

}  // namespace tavo_core::store
