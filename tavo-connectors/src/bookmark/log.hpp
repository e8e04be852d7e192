// Log events of the bookmark connector: target "tavo_connectors::bookmark", a fixed message and
// named fields, written as `message key=value …` through the shared service log (standard error
// unless the executable installed a sink; never standard output).
#pragma once

#include <spdlog/common.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tavo_connectors::bookmark::log {

inline constexpr std::string_view kTarget = "tavo_connectors::bookmark";

using Field = std::pair<std::string_view, std::string>;

void write(spdlog::level::level_enum level, std::string_view message, std::initializer_list<Field> fields);

inline void debug(std::string_view message, std::initializer_list<Field> fields = {}) {
  write(spdlog::level::debug, message, fields);
}

}  // namespace tavo_connectors::bookmark::log
