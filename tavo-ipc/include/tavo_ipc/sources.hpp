// The indexed sources of the "sources" answer and the root folders that "roots" proposes.
//
// "count" of `RootCandidate` is left out when absent (a count of 0 is written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavo_ipc/service_status.hpp"

namespace tavo_ipc {

// One source of the index.
struct SourceInfo {
  std::int64_t id = 0;
  std::string kind;  // "fs" or "bookmark"
  std::string root;  // the folder or the bookmark file
  bool offline = false;
  LevelProgress levels;
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

// A folder under the home folder offered as an index root.
struct RootCandidate {
  std::string path;
  std::string name;
  std::optional<std::uint64_t> count;  // items already indexed under it; absent when uncounted
  friend bool operator==(const RootCandidate&, const RootCandidate&) = default;
};

}  // namespace tavo_ipc
