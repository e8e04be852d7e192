// The process's log, shared by every component.
//
// A log event has a level, a target (the module path it comes from, e.g. "tavo_platform::walk",
// "tavo_core::store::migrations"), a message and named fields; it is written as the line
// `message key=value key=value`, with the target as the spdlog logger name (`%n` in a pattern).
//
// Lines go to standard error until the executable installs a sink of its own (the service's log
// file, a test's capture); they never go to standard output, where the tool server speaks its
// protocol. The library never touches spdlog's default logger, so whatever a process does with
// that has no effect here.
//
// Filtering: a global level (info by default), and per-target levels that override it for a
// target and every target below it ("tavo_core::store" also covers
// "tavo_core::store::migrations"; the longest matching prefix wins). Installing a sink, changing a
// level and writing are safe from any thread; a write whose level is filtered out costs one atomic
// load when no per-target level is set.
#pragma once

#include <spdlog/common.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavo_platform::log {

// spdlog's levels: trace, debug, info, warn, err, critical, off.
using Level = spdlog::level::level_enum;

// One named field: its name and its value as text.
using Field = std::pair<std::string_view, std::string>;

// Sends every later line to `sink` (its own level and pattern apply too); nullptr restores
// standard error. Answers the sink installed before (nullptr for standard error), so a caller
// can put it back.
std::shared_ptr<spdlog::sinks::sink> set_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// The level below which lines are dropped, for targets without a level of their own. Answers the
// previous level.
Level set_level(Level level);

// Gives `target` and the targets below it a level of their own; `reset_target_levels` drops all.
void set_target_level(std::string_view target, Level level);
void reset_target_levels();

// Whether a line of `level` from `target` would be written; for fields that are costly to build.
bool enabled(Level level, std::string_view target);

// Writes one line (see above), if `enabled`.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(spdlog::level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(spdlog::level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(spdlog::level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(spdlog::level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(spdlog::level::err, target, message, fields);
}
inline void critical(std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields = {}) {
  write(spdlog::level::critical, target, message, fields);
}

}  // namespace tavo_platform::log
