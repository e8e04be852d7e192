// The search engine's filters, the folder-prefix URI, and the snippet shown under a hit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavo_core/model/item.hpp"

namespace tavo_core::search {

// What a search, a timeline or a disk report keeps. Every member may be empty (no condition).
struct Filters {
  // [from, to) on the modification time, Unix seconds.
  std::optional<std::pair<std::int64_t, std::int64_t>> time;
  std::vector<std::string> kinds;          // keep only these kinds (byte equality)
  std::vector<std::string> exclude_kinds;  // drop these kinds
  std::vector<std::string> sources;        // keep only items of these source kinds ("fs", "bookmark")
  // Items must carry every tag named; applied by the callers through the store's tag index.
  std::vector<std::string> tags;
  // An absolute folder path (the item lies under it, component by component), or one folder name
  // (some folder above the item has exactly this name).
  std::optional<std::string> path_prefix;

  // Member by member, the explicit value wins when set: `time` and `path_prefix` when present
  // (even an empty prefix), the lists when not empty. Lists are never merged.
  static Filters merged(const Filters& explicit_filters, const Filters& parsed);

  // Whether the item passes: never when offline; then time, kinds, excluded kinds, source kind
  // (`source_kind` is the kind of the item's source, empty when unknown) and path prefix. An
  // item without a local path (a bookmark) fails any path prefix. Tags are not looked at.
  bool accepts(const model::Item& item, std::string_view source_kind) const;

  bool operator==(const Filters&) const = default;
};

// The folder's file URI ending in "/": the URI prefix of everything under it.
std::string dir_uri(std::string_view path);

// The passage shown under a hit: at most 200 characters of the white-space-normalised text,
// starting near the best place where the terms occur (their phrase, else the densest cluster of
// key terms), moved back to a sentence or word start; the text's start when no term occurs.
std::string snippet(std::string_view text, std::span<const std::string> terms);

}  // namespace tavo_core::search
