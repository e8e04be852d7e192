// The answer to "status": the service's state, its progress and its parts (service_status.hpp),
// the HTTP address, process id, start time, full disk access and the number of indexed folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavo_ipc/service_status.hpp"

namespace tavo_ipc::response {

// "status"
struct Status {
  DaemonState daemon = DaemonState::Starting;
  LevelProgress levels;
  SchedulerInfo scheduler;
  EmbedderInfo embedder;
  std::uint32_t pid = 0;
  std::optional<BookmarkStatus> bookmarks;  // absent when bookmark indexing is off
  std::optional<std::string> http;          // "127.0.0.1:7739"; absent when the interface is off
  std::optional<std::int64_t> started_at;
  std::optional<bool> full_disk_access;  // absent when the service cannot tell
  std::optional<std::uint64_t> folders;
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace tavo_ipc::response
