// The answer to "read": the item's summary, what was read of it, and whether a rule limited
// what this client sees.
#pragma once

#include "tavo_ipc/item.hpp"
#include "tavo_ipc/read_content.hpp"

namespace tavo_ipc::response {

// "read"
struct Read {
  ItemSummary item;
  ReadContent content;
  bool restricted = false;  // a sensitive-folder or secret-file rule limits what is shown
  friend bool operator==(const Read&, const Read&) = default;
};

}  // namespace tavo_ipc::response
