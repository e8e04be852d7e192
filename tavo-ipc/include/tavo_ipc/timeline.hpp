// One row of the "timeline" answer: an item and what happened to it when.
#pragma once

#include <cstdint>
#include <string>

#include "tavo_ipc/item.hpp"

namespace tavo_ipc {

// One timeline row.
struct TimelineEntry {
  ItemSummary item;
  std::string event;  // "created" or "modified"
  std::int64_t at = 0;
  friend bool operator==(const TimelineEntry&, const TimelineEntry&) = default;
};

}  // namespace tavo_ipc
