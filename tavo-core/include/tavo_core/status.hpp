// Progress figures of the index, per level, from item counts per index level.
#pragma once

#include <array>
#include <cstdint>

namespace tavo_core::status {

struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};

struct LevelProgress {
  Progress l0, l1, l2, l3;
  bool operator==(const LevelProgress&) const = default;
};

// `all`: items per level 0..3; `healthy`: the same over items not in a stuck state. Level 0 counts
// every item; the higher levels count healthy items at that level or above, out of all healthy
// items.
LevelProgress progress_from(const std::array<std::uint64_t, 4>& all,
                            const std::array<std::uint64_t, 4>& healthy);

}  // namespace tavo_core::status
