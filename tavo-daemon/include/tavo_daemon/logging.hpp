// The service's log. Every mode logs through the shared logger of tavo_platform::log; these
// functions choose where its lines go and at which levels.
//
// Level filter: TAVO_LOG in the directive form "level,target=level,…" (for example
// "debug" or "info,tavo_daemon=debug"); unset, not UTF-8 or not valid → "info,ort=warn".
// Lines: UTC time stamp, level, target, message, fields. The file never holds colour codes;
// standard error does unless NO_COLOR is set to a non-empty value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tavo_daemon/config.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_daemon {

// The size beyond which the service log is rotated: 10 MiB.
inline constexpr std::uint64_t LOG_LIMIT = 10485760;

// A parsed level filter: the default level and per-target levels.
struct LogFilter {
  tavo_platform::log::Level level = tavo_platform::log::Level::info;
  std::vector<std::pair<std::string, tavo_platform::log::Level>> targets;
};
// The directive text read as a filter; none when it is not valid.
std::optional<LogFilter> parse_log_filter(std::string_view text);
// TAVO_LOG's filter, or the default.
LogFilter env_log_filter();
// Makes `filter` the shared logger's levels.
void apply_log_filter(const LogFilter& filter);

// Logging to standard error with TAVO_LOG's filter.
void init_logging();
// The service's variant: standard error when that is a terminal, else the service log file
// (created 0600, never through a link); when the file cannot be opened, standard error with a
// warning "打不开日志文件，改写 stderr：{}".
void init_daemon_logging(const config::Config& config);

// "zirividud.log" in the database's folder (the bare name when the path has no folder).
std::filesystem::path log_path(const config::Config& config);
std::filesystem::path log_path_for_db(const std::filesystem::path& db);

// When the file is larger than `limit`: copies it to path + ".1" (a new 0600 file, never through
// a link) and empties it in place. True when it rotated; false when there was nothing to do
// (no file, not larger).
std::expected<bool, std::error_code> rotate_log(const std::filesystem::path& path, std::uint64_t limit);
// rotate_log on the service log with LOG_LIMIT; a failure is logged "轮转日志失败：{}".
void rotate_own_log(const std::filesystem::path& db);

}  // namespace tavo_daemon
