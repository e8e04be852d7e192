// Which files were created or changed in a period: indexed items whose creation or modification
// time lies in a window, newest event first, each marked "created" or "modified".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_core/model/item.hpp"
#include "tavo_core/search/filters.hpp"
#include "tavo_core/search/policy.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/sqlite/store.hpp"

namespace tavo_core::search {

struct TimelineEntry {
  model::Item item;
  std::string source;      // the item's source kind, empty when unknown
  std::string_view event;  // "created" or "modified"
  std::int64_t at = 0;     // the event's time
};

// Entries of [from, to), at most `limit`, newest first (equal times by item id). Folders never
// appear; items the filters, the tags or a "deny" folder reject are skipped. Reads at most 50
// pages of max(4 × limit, 200) rows.
std::expected<std::vector<TimelineEntry>, store::StoreError> timeline(const store::sqlite::SqliteStore& store,
                                                                      std::int64_t from, std::int64_t to,
                                                                      const Filters& filters,
                                                                      std::size_t limit,
                                                                      const FolderPolicy& sensitive);

}  // namespace tavo_core::search
