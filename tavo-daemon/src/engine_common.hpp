// Helpers shared by the engine's loops: environment durations and the shutdown-aware sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavo_daemon/config.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon::detail {

// Longer durations are cut to this, so that adding one to a clock reading never overflows.
inline constexpr std::uint64_t kMaxSeconds = 100ull * 366 * 24 * 3600;

// A whole number of seconds from the environment (digits, one leading "+"), saturated at
// kMaxSeconds; the default when unset, not UTF-8 or not such a number.
inline std::chrono::seconds env_seconds(const char* name, std::chrono::seconds fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !tavo_platform::utf8::is_valid(raw)) return fallback;
  auto v = config::parse_number(raw);
  if (!v) return fallback;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*v, kMaxSeconds)));
}

// Unix seconds now (0 before 1970).
inline std::int64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : s;
}

}  // namespace tavo_daemon::detail
