// A tag on an item as the store reads it back.
#pragma once

#include <string>

namespace tavo_core::store {

struct ItemTag {
  std::string name;
  std::string facet;
  std::string origin;  // who attached it, e.g. "ai" or "user"
  bool confirmed = false;
};

}  // namespace tavo_core::store
