// Reports of what takes up space, answered from the index rather than by walking the disk: the
// largest indexed files, the sizes of a folder's entries, and groups of byte-identical files.
// Items under "deny" sensitive folders are hidden. Nothing is changed in the store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavo_core/model/item.hpp"
#include "tavo_core/search/filters.hpp"
#include "tavo_core/search/policy.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/sqlite/store.hpp"

namespace tavo_core::search::disk {

using store::StoreError;
using Store = store::sqlite::SqliteStore;

struct LargeFile {
  model::Item item;
  std::string source;  // source kind, empty when unknown
};

struct FolderSize {
  std::optional<std::int64_t> item_id;
  std::string name;  // invalid UTF-8 replaced
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;  // 1 for a file
  bool is_folder = false;
};

struct DuplicateGroup {
  std::vector<model::Item> items;  // at least two copies
  std::uint64_t size = 0;          // of one copy
  std::uint64_t wasted = 0;        // size × (copies − 1)
};

// At most `limit` files of at least `min_size` bytes, largest first, read in batches of
// 4 × limit until enough visible ones are found or the index is exhausted.
std::expected<std::vector<LargeFile>, StoreError> largest_files(const Store& store, const Filters& filters,
                                                                std::uint64_t min_size, std::size_t limit,
                                                                const FolderPolicy& sensitive);

// The indexed entries of a folder on disk, largest first (equal sizes by name bytes); folder totals
// come from the index. A folder that cannot be listed gives an empty list.
std::expected<std::vector<FolderSize>, StoreError> folder_sizes(const Store& store,
                                                                const std::filesystem::path& path,
                                                                const FolderPolicy& sensitive);

// At most `limit` groups of identical files of at least `min_size` bytes whose files still exist,
// most wasted space first.
std::expected<std::vector<DuplicateGroup>, StoreError> duplicates(const Store& store, std::uint64_t min_size,
                                                                  std::size_t limit,
                                                                  const FolderPolicy& sensitive);

}  // namespace tavo_core::search::disk
