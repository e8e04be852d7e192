/*
 * Parses scheduler mode words and turns a mode plus system signals into a worker count and a flag.
 * The mode sets a starting plan, which low battery and high load then cut down.
 */
#include "tavo_core/sched/resource.hpp"

#include <algorithm>
#include <chrono>

namespace tavo_core::sched::resource {

std::optional<SchedulerMode> parse_mode(std::string_view word) {
  if (word == "aggressive") return SchedulerMode::Aggressive;
  if (word == "balanced") return SchedulerMode::Balanced;
  if (word == "eco") return SchedulerMode::Eco;
  return std::nullopt;
}

Plan plan(SchedulerMode mode, const tavo_platform::idle::SystemSignals& signals, unsigned max_workers) {
  const unsigned w = std::max(max_workers, 1u);
  const bool idle = std::chrono::duration_cast<std::chrono::seconds>(signals.idle).count() >= 120;
  Plan p;
  switch (mode) {
    case SchedulerMode::Aggressive:
      p = {w, true};
      break;
    case SchedulerMode::Balanced:
      p = {idle ? w : 1u, idle};
      break;
    case SchedulerMode::Eco:
      p = {idle ? std::max(w / 2, 1u) : 1u, idle && signals.on_ac_power};
      break;
  }
  // Overrides even the aggressive mode. An unknown battery level leaves the plan alone.
  if (!signals.on_ac_power && signals.battery && *signals.battery < 0.2f) p = {1, false};
  // Comes last, so it halves whatever was chosen above: 8 workers become 4, and 1 stays 1.
  if (signals.load > 0.8f) p.workers = std::max(p.workers / 2, 1u);
  return p;
}

}  // namespace tavo_core::sched::resource
