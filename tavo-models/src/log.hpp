// Log lines of this component carry their module path as the logger name, and go to the default
// logger's sinks as they are at the time of the call (the service's log file, a test's capture).
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>
#include <utility>

namespace tavo_models::detail {

template <typename... Args>
void log(spdlog::level::level_enum level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  const auto def = spdlog::default_logger();
  if (!def || !def->should_log(level)) return;
  spdlog::logger named(std::string(target), def->sinks().begin(), def->sinks().end());
  named.set_level(def->level());
  named.log(level, format, std::forward<Args>(args)...);
}

}  // namespace tavo_models::detail
