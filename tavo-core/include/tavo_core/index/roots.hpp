// Root retargeting: makes the stored folder sources match the configured roots before any root's
// thread starts, handing the items of roots that are no longer configured to the roots that now
// cover them, so that nothing already indexed is extracted or embedded again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "tavo_core/store/error.hpp"
#include "tavo_core/store/sqlite/store.hpp"

namespace tavo_core::index::roots {

// The path's file URI with one "/" appended unless it already ends with one: every item strictly
// under the folder has a URI starting with it, and no item outside it has.
std::string dir_prefix(const std::filesystem::path& path);

struct RetargetReport {
  std::uint64_t moved = 0;            // items handed to another source
  std::uint64_t deleted = 0;          // items removed with their old source
  std::uint64_t sources_removed = 0;  // old folder sources removed
  bool operator==(const RetargetReport&) const = default;
};

std::string debug_string(const RetargetReport& report);

// Ensures an "fs" source per configured root (in order); every other "fs" source gives its items
// to the deepest configured root around it, or else those under each configured root inside it
// to that root, and is then removed with what is left. Sources of other kinds are never touched.
// Stops at the first store error; a later run repeats what is left.
std::expected<RetargetReport, store::StoreError> retarget_sources(
    const store::sqlite::SqliteStore& store, std::span<const std::filesystem::path> roots);

}  // namespace tavo_core::index::roots
