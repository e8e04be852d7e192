// The filter of the item listings and the per-source progress counts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo_core::store {

// Which items a filtered listing returns. An empty list or an absent value adds no condition;
// the conditions that are present must all hold.
struct ItemFilter {
  // from <= modified_at < to (Unix seconds). Only the recent-items listing (find_items) applies
  // it; the largest-files and timeline listings have their own size and time arguments.
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;
  std::vector<std::string> kinds;          // the item's kind is one of these
  std::vector<std::string> exclude_kinds;  // … and none of these
  std::vector<std::string> sources;        // the kind of the item's source ("fs", "bookmark")
  // The item's URI starts with this text (compared as a half-open byte range).
  std::optional<std::string> uri_prefix;
};

// A source's items per index level 0..3: all of them, and those whose state is not stuck
// ("ok" or "needs_ocr").
struct SourceLevelCounts {
  std::int64_t source_id = 0;
  std::array<std::uint64_t, 4> all{};
  std::array<std::uint64_t, 4> not_stuck{};
};

}  // namespace tavo_core::store
