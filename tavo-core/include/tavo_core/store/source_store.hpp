// SourceStore, PendingStore and MetaStore: the indexed roots, their persisted change hints, and
// the store's key/value entries. Engines take the store as a template parameter constrained by
// these concepts; nothing dispatches at run time.
//
// Key/value entries in use, by owner ({} = a source id in decimal unless noted):
//   store:            "schema_version", "current_model_id", "vec.{model id}.mean", "bulk_load",
//                     "vacuum_due"
//   indexing engine:  "source.{}.watch_cursor", "source.{}.watch_journal", "source.{}.l0_state",
//                     "source.{}.last_full_reconcile_at", "source.{}.fs_identity" (the root's
//                     device, mount id and file-system type), "pipeline.l2_budget_version",
//                     "embed.target_model"
//   bookmarks:        "bookmark.stamp.{}"
// Per-source keys live under "source.{id}." or are "bookmark.stamp.{id}", so removing a source
// can remove them with it; a new per-source key must follow one of these two forms.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavo_core/model.hpp"
#include "tavo_core/store/error.hpp"

namespace tavo_core::store {

template <typename S>
concept SourceStore = requires(const S& s, std::int64_t id, std::string_view text, bool flag,
                               std::optional<std::string_view> folder) {
  { s.get_source(id) } -> std::same_as<std::expected<std::optional<model::Source>, StoreError>>;
  { s.list_sources() } -> std::same_as<std::expected<std::vector<model::Source>, StoreError>>;
  { s.ensure_source(text, text) } -> std::same_as<std::expected<std::int64_t, StoreError>>;
  { s.remove_source(id) } -> std::same_as<std::expected<void, StoreError>>;
  { s.set_offline(id, flag) } -> std::same_as<std::expected<void, StoreError>>;
  { s.is_offline(id) } -> std::same_as<std::expected<bool, StoreError>>;
  { s.move_items(id, id, folder) } -> std::same_as<std::expected<std::uint64_t, StoreError>>;
  { s.size_under(text) } -> std::same_as<std::expected<std::pair<std::uint64_t, std::uint64_t>, StoreError>>;
  { s.count_under(text) } -> std::same_as<std::expected<std::uint64_t, StoreError>>;
};

template <typename S>
concept PendingStore = requires(const S& s, std::int64_t id, std::span<const model::PendingChange> changes,
                                std::span<const std::string> paths) {
  { s.list_pending(id) } -> std::same_as<std::expected<std::vector<model::PendingChange>, StoreError>>;
  { s.record_pending(id, changes) } -> std::same_as<std::expected<void, StoreError>>;
  { s.remove_pending(id, paths) } -> std::same_as<std::expected<void, StoreError>>;
  { s.clear_pending(id) } -> std::same_as<std::expected<void, StoreError>>;
};

template <typename S>
concept MetaStore = requires(const S& s, std::string_view text) {
  { s.get_meta(text) } -> std::same_as<std::expected<std::optional<std::string>, StoreError>>;
  { s.set_meta(text, text) } -> std::same_as<std::expected<void, StoreError>>;
};

}  // namespace tavo_core::store
