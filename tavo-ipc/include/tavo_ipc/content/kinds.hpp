// The kinds of `ReadContent` (read_content.hpp), in their index order: what a "read" answer found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavo_ipc/item.hpp"

namespace tavo_ipc::content {

struct Outline {
  std::vector<SectionSummary> sections;
  friend bool operator==(const Outline&, const Outline&) = default;
};

struct Section {
  std::string title;
  std::string text;
  friend bool operator==(const Section&, const Section&) = default;
};

// One page of the whole text; pages count from 0 as the request's "page" does.
struct Full {
  std::string text;
  std::uint32_t page = 0;
  std::optional<std::uint32_t> next_page;  // absent on the last page
  friend bool operator==(const Full&, const Full&) = default;
};

// The content is withheld; `reason` tells the user why.
struct Restricted {
  std::string reason;
  friend bool operator==(const Restricted&, const Restricted&) = default;
};

// No content, only the item's summary.
struct MetadataOnly {
  friend bool operator==(const MetadataOnly&, const MetadataOnly&) = default;
};

// A folder's entries; `truncated` when `entries` holds fewer than `total`.
struct Listing {
  std::vector<ListingEntry> entries;
  std::uint32_t total = 0;
  bool truncated = false;
  friend bool operator==(const Listing&, const Listing&) = default;
};

}  // namespace tavo_ipc::content
