// Job priorities: recent, small files in the user's main folders first, and every level-1 job
// before every level-2 job. The queue claims the highest priority first. Pure; each pipeline and
// live indexer holds its own copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace tavo_core::sched::priority {

class Prioritizer {
 public:
  // Files under these folders get a bonus of 2.
  std::vector<std::filesystem::path> focus;
  // (folder, Unix seconds): files under the folder get up to 1.9, halving every 7 days after
  // that time. The service never fills it.
  std::vector<std::pair<std::filesystem::path, std::int64_t>> recent;

  // focus = home/Documents, home/Desktop, home/Downloads; no recent folders.
  static Prioritizer for_home(const std::filesystem::path& home);

  // recency (4, halving every 30 days of age) + focus (0 or 2) + smallness (2 up to 10,240 bytes,
  // halving per factor 10 above) + activity (0..1.9), clamped to [0, 9.99]. A modification time
  // in the future counts as now. `path` is empty for items that are not local files.
  double base(const std::filesystem::path& path, std::int64_t modified_at, std::uint64_t size,
              std::int64_t now) const;
  // base + 10: level-1 jobs, in [10, 19.99].
  double l1(const std::filesystem::path& path, std::int64_t modified_at, std::uint64_t size,
            std::int64_t now) const;
  // base: level-2 jobs, in [0, 9.99].
  double l2(const std::filesystem::path& path, std::int64_t modified_at, std::uint64_t size,
            std::int64_t now) const;
};

}  // namespace tavo_core::sched::priority
