// The answers to "search" and "similar": ranked hits (hit.hpp), and for "search" how far the
// index was ready when the query ran.
#pragma once

#include <vector>

#include "tavo_ipc/hit.hpp"

namespace tavo_ipc::response {

// "search": the hits, best first.
struct Search {
  std::vector<Hit> hits;
  IndexStatus index_status = IndexStatus::Ready;
  friend bool operator==(const Search&, const Search&) = default;
};

// "similar": other copies of the item's content first, then the closest by meaning.
struct Similar {
  std::vector<Hit> hits;
  friend bool operator==(const Similar&, const Similar&) = default;
};

}  // namespace tavo_ipc::response
