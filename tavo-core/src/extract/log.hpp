// Log events of extraction: a target, a message and named fields (`message key=value …`), the
// same shape as the store's events, through the same writer.
#pragma once

#include "store/log.hpp"

namespace tavo_core::extract::log {

using tavo_core::store::log::Field;
using tavo_core::store::log::info;
using tavo_core::store::log::warn;

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  tavo_core::store::log::write(spdlog::level::debug, target, message, fields);
}

}  // namespace tavo_core::extract::log
