// The shared log: one installed sink (standard error until the executable installs one), a global
// level and per-target levels.
//
// A line is handed to the sink directly as an spdlog message carrying the target as logger name;
// no logger object is registered or built per target, so nothing here depends on spdlog's registry
// or its default logger (which writes to standard output).
#include "tavo_platform/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <map>
#include <mutex>

namespace tavo_platform::log {

namespace {

struct State {
  std::atomic<int> level{spdlog::level::info};
  std::atomic<bool> has_target_levels{false};
  std::mutex mutex;  // guards the members below
  std::shared_ptr<spdlog::sinks::sink> installed;
  std::shared_ptr<spdlog::sinks::sink> stderr_sink;
  std::map<std::string, Level, std::less<>> target_levels;
};

// Never destroyed: threads that outlive main (detached walkers) may still log at exit.
State& state() {
  static State* s = new State();
  return *s;
}

std::shared_ptr<spdlog::sinks::sink> current_sink(State& s) {
  std::lock_guard lock(s.mutex);
  if (s.installed) return s.installed;
  if (!s.stderr_sink) s.stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return s.stderr_sink;
}

// The level of the longest configured prefix of `target` that ends at a "::" boundary.
Level target_level(State& s, std::string_view target) {
  std::lock_guard lock(s.mutex);
  Level found = static_cast<Level>(s.level.load(std::memory_order_relaxed));
  std::size_t best = 0;
  for (const auto& [prefix, level] : s.target_levels) {
    if (prefix.size() < best || !target.starts_with(prefix)) continue;
    if (target.size() != prefix.size() && target.substr(prefix.size(), 2) != "::") continue;
    best = prefix.size();
    found = level;
  }
  return found;
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> set_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.installed, std::move(sink));
}

Level set_level(Level level) {
  return static_cast<Level>(state().level.exchange(level, std::memory_order_relaxed));
}

void set_target_level(std::string_view target, Level level) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.target_levels.insert_or_assign(std::string(target), level);
  s.has_target_levels.store(true, std::memory_order_relaxed);
}

void reset_target_levels() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.target_levels.clear();
  s.has_target_levels.store(false, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  if (!s.has_target_levels.load(std::memory_order_relaxed)) {
    return level >= s.level.load(std::memory_order_relaxed) && level != spdlog::level::off;
  }
  return level >= target_level(s, target) && level != spdlog::level::off;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line(message);
  for (const Field& f : fields) {
    line += ' ';
    line += f.first;
    line += '=';
    line += f.second;
  }
  const std::shared_ptr<spdlog::sinks::sink> sink = current_sink(state());
  if (!sink->should_log(level)) return;
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), level,
                                     spdlog::string_view_t(line.data(), line.size()));
  try {
    sink->log(msg);
  } catch (...) {
    // A sink that fails (a full disk, a closed pipe) must not take the caller down with it.
  }
}

}  // namespace tavo_platform::log
