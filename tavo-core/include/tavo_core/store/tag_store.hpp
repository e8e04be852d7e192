// TagStore: named tags with a facet on items, who attached them and whether the user confirmed
// them, and the items that carry all of a set of tag names. Engines take the store as a template
// parameter constrained by this concept; nothing dispatches at run time.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavo_core/store/error.hpp"
#include "tavo_core/store/item_tag.hpp"

namespace tavo_core::store {

template <typename S>
concept TagStore = requires(const S& s, std::int64_t id,
                            std::span<const std::pair<std::string, std::string>> tags,
                            std::span<const std::string> names, std::string_view text) {
  { s.add_tags(id, tags, text) } -> std::same_as<std::expected<void, StoreError>>;
  { s.tags_for(id) } -> std::same_as<std::expected<std::vector<ItemTag>, StoreError>>;
  { s.remove_tag(id, text) } -> std::same_as<std::expected<void, StoreError>>;
  { s.confirm_tag(id, text) } -> std::same_as<std::expected<void, StoreError>>;
  {
    s.items_with_all_tags(names)
    } -> std::same_as<std::expected<std::unordered_set<std::int64_t>, StoreError>>;
};

}  // namespace tavo_core::store
