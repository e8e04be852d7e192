/*
 * Turns item counts for four levels into cumulative pairs: how many reached a level, out of how
 * many.
 */
#include "tavo_core/status.hpp"

namespace tavo_core::status {

LevelProgress progress_from(const std::array<std::uint64_t, 4>& all,
                            const std::array<std::uint64_t, 4>& healthy) {
  const std::uint64_t n_all = all[0] + all[1] + all[2] + all[3];
  const std::uint64_t n = healthy[0] + healthy[1] + healthy[2] + healthy[3];
  LevelProgress p;
  p.l0 = {n_all, n_all};
  // Healthy counts {4, 3, 2, 1} give l1 {6, 10}, l2 {3, 10} and l3 {1, 10}.
  p.l1 = {healthy[1] + healthy[2] + healthy[3], n};
  p.l2 = {healthy[2] + healthy[3], n};
  p.l3 = {healthy[3], n};
  return p;
}

}  // namespace tavo_core::status
