// Log events of the store: a target (the module path, e.g. "tavo_core::store::migrations"), a
// message and named fields, written as `message key=value …`. An event goes to the spdlog logger
// registered under its target when the process set one up (that is how the service filters by
// target), else to the default logger the executable installed, else to standard error: never to
// standard output, where spdlog's own default logger writes (see log.cpp).
#pragma once

#include <spdlog/common.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tavo_core::store::log {

using Field = std::pair<std::string_view, std::string>;

void write(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields);

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(spdlog::level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(spdlog::level::warn, target, message, fields);
}

}  // namespace tavo_core::store::log
