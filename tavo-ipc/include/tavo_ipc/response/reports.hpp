// The answers to the four report requests: "largest", "file_duplicates", "bookmark_duplicates"
// → "duplicates" and "bookmark_dead_links" → "dead_links" (whose rows are item summaries).
#pragma once

#include <vector>

#include "tavo_ipc/item.hpp"
#include "tavo_ipc/reports.hpp"

namespace tavo_ipc::response {

// "largest": largest first.
struct Largest {
  std::vector<SizedEntry> items;
  friend bool operator==(const Largest&, const Largest&) = default;
};

// "file_duplicates": the group that wastes most first.
struct FileDuplicates {
  std::vector<DuplicateFiles> groups;
  friend bool operator==(const FileDuplicates&, const FileDuplicates&) = default;
};

// "duplicates": the answer to "bookmark_duplicates".
struct Duplicates {
  std::vector<DuplicateGroup> groups;
  friend bool operator==(const Duplicates&, const Duplicates&) = default;
};

// "dead_links": the answer to "bookmark_dead_links".
struct DeadLinks {
  std::vector<ItemSummary> items;
  friend bool operator==(const DeadLinks&, const DeadLinks&) = default;
};

}  // namespace tavo_ipc::response
