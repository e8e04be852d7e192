// The one way item removals end: content that no remaining item refers to is purged with its
// chunks, blocks, full-text rows and vectors, in the caller's transaction. Deleting, restricting
// and removing a whole source all finish with it; each empties the in-memory bit indexes before
// its transaction (items.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "tavo_core/store/sqlite/store.hpp"

namespace tavo_core::store::sqlite {

// Purges every hash of `hashes` (repeats allowed) that no item refers to any more. Runs on the
// writer inside the caller's transaction, after the caller's own changes.
std::expected<void, StoreError> purge_unshared(const SqliteStore& store, Connection& writer,
                                               std::vector<std::vector<std::uint8_t>> hashes);

}  // namespace tavo_core::store::sqlite
