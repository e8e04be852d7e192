// What the answers say of an item: its summary with its tags (in the "read", "timeline", "tag"
// and "dead_links" answers), and the entries of an outline and of a folder listing.
//
// "pages" is the one member here that is left out when absent (a page count of 0 is written);
// every other member is always written, a listing entry's "item_id" as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo_ipc {

struct TagInfo {
  std::string name;
  std::string facet;
  std::string origin;  // tags attached by a "tag" request carry "ai"
  bool confirmed = false;
  friend bool operator==(const TagInfo&, const TagInfo&) = default;
};

struct ItemSummary {
  std::int64_t item_id = 0;
  std::string title;
  std::string uri;
  std::string kind;
  std::string source;  // "fs" or "bookmark"
  std::int64_t modified_at = 0;
  std::uint8_t index_level = 0;
  bool name_only = false;
  bool cloud_only = false;
  std::uint64_t size = 0;
  std::vector<TagInfo> tags;
  std::optional<std::uint32_t> pages;  // recorded page count of paged formats
  friend bool operator==(const ItemSummary&, const ItemSummary&) = default;
};

// One entry of an outline; a "read" at level "section" names the section by `index`.
struct SectionSummary {
  std::uint32_t index = 0;
  std::string title;
  std::uint8_t level = 0;  // heading depth, 1 at the top
  std::string first_line;
  friend bool operator==(const SectionSummary&, const SectionSummary&) = default;
};

// One entry of a folder listing.
struct ListingEntry {
  std::string name;
  std::string kind;                     // "folder" for a sub-folder
  std::optional<std::int64_t> item_id;  // absent when the index does not hold the entry
  std::uint64_t size = 0;
  friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

}  // namespace tavo_ipc
