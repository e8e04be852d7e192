// Log events of extraction: a target, a message and named fields (`message key=value …`), the
// same shape as the store's events, through the same writer.
#pragma once

#include "tavo_platform/log.hpp"

namespace tavo_core::extract::log {

using tavo_platform::log::Field;
using tavo_platform::log::info;
using tavo_platform::log::warn;

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  tavo_platform::log::write(spdlog::level::debug, target, message, fields);
}

}  // namespace tavo_core::extract::log
