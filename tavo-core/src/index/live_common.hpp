// Helpers shared by the live indexer's source files.
#pragma once

#include <initializer_list>
#include <string_view>

#include "tavo_platform/error.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_core::index::live {

inline constexpr std::string_view kLogTarget = "tavo_core::index::live";

inline void log_warn(std::string_view msg, std::initializer_list<tavo_platform::log::Field> fields = {}) {
  tavo_platform::log::warn(kLogTarget, msg, fields);
}
inline void log_info(std::string_view msg, std::initializer_list<tavo_platform::log::Field> fields = {}) {
  tavo_platform::log::info(kLogTarget, msg, fields);
}
inline void log_debug(std::string_view msg, std::initializer_list<tavo_platform::log::Field> fields = {}) {
  tavo_platform::log::debug(kLogTarget, msg, fields);
}

// The file system says the path is not there: nothing at that name (ENOENT), or a component on
// the way is no folder (ENOTDIR). Every other failure (permission, I/O, a stale handle) leaves
// the question open, and what is stored stays.
inline bool is_gone(const tavo_platform::PlatformError& e) {
  const auto code = e.code();
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

// The per-source key holding the root's file-system identity.
std::string fs_identity_key(std::int64_t source_id);

}  // namespace tavo_core::index::live
