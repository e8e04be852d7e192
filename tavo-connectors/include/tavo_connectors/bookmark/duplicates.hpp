// Bookmarks that lead to the same page: every place (item, source, folder path) of every
// normalised address bookmarked more than once, across all bookmark files.
//
// All rows are read inside one read transaction, so a listing never mixes states from before and
// after a concurrent synchronisation. A caller that wants the item titles and sources of the same
// moment (the request handler) runs duplicate_groups_on inside its own read transaction and reads
// them there too.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tavo_connectors/bookmark/error.hpp"
#include "tavo_core/store/sqlite/connection.hpp"

namespace tavo_connectors::bookmark {

struct Place {
  std::vector<std::string> folder;  // outermost first; empty when the item records none
  std::int64_t item_id = 0;
  std::int64_t source_id = 0;

  friend bool operator==(const Place&, const Place&) = default;
};

struct DuplicateGroup {
  std::string url;            // the normalised address
  std::vector<Place> places;  // at least two: by source id, then item, then folder path order

  friend bool operator==(const DuplicateGroup&, const DuplicateGroup&) = default;
};

// The groups, ascending by address bytes, from the items of sources of kind "bookmark". Reads only
// through `reader`; the caller has begun a read transaction on it (or accepts statement-level
// consistency).
std::expected<std::vector<DuplicateGroup>, tavo_core::store::StoreError> duplicate_groups_on(
    tavo_core::store::sqlite::Connection& reader);

// duplicate_groups_on inside a read transaction of its own on one of the store's readers.
template <typename Store>
std::expected<std::vector<DuplicateGroup>, BookmarkError> duplicate_groups(const Store& store) {
  using tavo_core::store::StoreError;
  using tavo_core::store::sqlite::Connection;
  auto groups = store.read([](Connection& c) -> std::expected<std::vector<DuplicateGroup>, StoreError> {
    if (auto begun = c.exec("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
    auto r = duplicate_groups_on(c);
    c.rollback_if_open();  // read-only: ending the transaction is all that is left
    return r;
  });
  if (!groups) return std::unexpected(BookmarkError(std::move(groups.error())));
  return std::move(*groups);
}

}  // namespace tavo_connectors::bookmark
