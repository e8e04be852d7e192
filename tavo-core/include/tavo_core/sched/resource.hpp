// The worker plan: how many level-1 workers may run, and whether the level-2 (embedding) worker
// may run, given the user's resource mode and the machine's state. The scheduler computes it
// about once a second; a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavo_platform/idle.hpp"

namespace tavo_core::sched::resource {

// The configuration's resource mode, in the protocol's order.
enum class SchedulerMode : std::uint8_t { Aggressive, Balanced, Eco };

// "aggressive", "balanced", "eco" exactly.
std::optional<SchedulerMode> parse_mode(std::string_view word);

struct Plan {
  unsigned workers = 1;  // level-1 workers allowed, at least 1
  bool run = true;       // the level-2 worker may run
  friend bool operator==(const Plan&, const Plan&) = default;
};

// The user counts as away after 120 s without input. Aggressive: all workers, always. Balanced:
// all while away, else one and no embedding. Eco: half (at least one) while away, else one;
// embedding only while away and on external power. Below 20 % battery off external power: one
// worker, no embedding. Processor load above 0.8 halves the workers (at least one).
Plan plan(SchedulerMode mode, const tavo_platform::idle::SystemSignals& signals, unsigned max_workers);

}  // namespace tavo_core::sched::resource
