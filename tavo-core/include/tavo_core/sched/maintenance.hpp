// Idle-time database housekeeping: truncating the write-ahead log, packing chunk text of older
// versions into compressed blocks, and giving free pages back to the file system. Both state
// machines live on the scheduler thread, are ticked once a second, and do nothing unless the user
// has been idle for 120 s and no pipeline step is running. Their state is lost at restart.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "tavo_core/store/error.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/idle.hpp"

namespace tavo_core::sched::maintenance {

using store::StoreError;
using store::sqlite::SqliteStore;

// Idle time below which no housekeeping runs.
inline constexpr std::int64_t kIdleSeconds = 120;

class IdleCheckpoint {
 public:
  explicit IdleCheckpoint(std::int64_t interval = 600) : interval(interval) {}
  // True when a checkpoint ran. `active` is the number of pipeline steps running now.
  std::expected<bool, StoreError> tick(const SqliteStore& store,
                                       const tavo_platform::idle::SystemSignals& signals,
                                       std::uint64_t active, std::int64_t now);

  std::optional<std::int64_t> last;
  std::int64_t interval;
};

class IdleCompact {
 public:
  using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

  // free_space = the platform's disk_free.
  IdleCompact(std::int64_t interval = 600, std::uint64_t min_free = 64ULL << 20);
  // True when work was done: a batch of old text packed, free pages handed back, or a full vacuum.
  std::expected<bool, StoreError> tick(const SqliteStore& store,
                                       const tavo_platform::idle::SystemSignals& signals,
                                       std::uint64_t active, std::int64_t now);

  std::optional<std::int64_t> last;
  std::int64_t interval;
  FreeSpace free_space;
  std::uint64_t min_free;
  bool packed = false;

 private:
  std::expected<bool, StoreError> full_vacuum(const SqliteStore& store,
                                              const tavo_platform::idle::SystemSignals& signals,
                                              std::uint64_t size, std::uint64_t free, std::int64_t now);
};

}  // namespace tavo_core::sched::maintenance
