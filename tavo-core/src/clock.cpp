/*
 * Turns system time into whole Unix seconds and shares one clock object.
 */
#include "tavo_core/clock.hpp"

namespace tavo_core::clock {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto since_epoch = t.time_since_epoch();
  // Times before 1970 clamp to 0, never negative.
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t SystemClock::now() const {
  return unix_seconds(std::chrono::system_clock::now());
}

SharedClock shared_system_clock() {
  // Built once, thread-safely, on first call; every caller shares it.
  static const SharedClock clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace tavo_core::clock
