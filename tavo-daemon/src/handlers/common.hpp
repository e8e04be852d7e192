// Helpers the handler files share.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tavo_core/search/filters.hpp"
#include "tavo_ipc/records.hpp"

namespace tavo_daemon::server {

// A request's filters for the engine: every member moved over, the inclusive end of the time
// range made exclusive (+1, saturating at the largest value).
tavo_core::search::Filters engine_filters(tavo_ipc::Filters filters);

inline std::size_t clamp_limit(std::uint32_t limit, std::uint32_t most) {
  return std::clamp<std::uint32_t>(limit, 1, most);
}

}  // namespace tavo_daemon::server
