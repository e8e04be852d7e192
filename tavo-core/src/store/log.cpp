// Where a store event goes. Libraries never write to standard output (the tool server speaks its
// protocol there), yet spdlog's own default logger, the one a process has until it installs its
// sinks, writes to standard output. So an event takes, in order: the logger registered under its
// target; the default logger, when the executable installed one that does not write to standard
// output; else a logger of this library's own that writes to standard error, at the default
// logger's level.
#include "store/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace tavo_core::store::log {
namespace {

bool writes_to_stdout(const spdlog::sink_ptr& sink) {
  using spdlog::details::console_mutex;
  using spdlog::details::console_nullmutex;
  spdlog::sinks::sink* s = sink.get();
  return dynamic_cast<spdlog::sinks::ansicolor_stdout_sink<console_mutex>*>(s) != nullptr ||
         dynamic_cast<spdlog::sinks::ansicolor_stdout_sink<console_nullmutex>*>(s) != nullptr ||
         dynamic_cast<spdlog::sinks::stdout_sink<console_mutex>*>(s) != nullptr ||
         dynamic_cast<spdlog::sinks::stdout_sink<console_nullmutex>*>(s) != nullptr;
}

spdlog::logger& standard_error_logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("tavo_core",
                                              std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    l->set_level(spdlog::level::trace);  // the default logger's level decides, see write()
    return l;
  }();
  return *logger;
}

}  // namespace

void write(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  std::shared_ptr<spdlog::logger> named = spdlog::get(std::string(target));
  std::shared_ptr<spdlog::logger> fallback;
  spdlog::logger* sink = named.get();
  if (sink == nullptr) {
    fallback = spdlog::default_logger();
    if (!fallback || !fallback->should_log(level)) return;
    const auto& sinks = fallback->sinks();
    sink =
        std::any_of(sinks.begin(), sinks.end(), writes_to_stdout) ? &standard_error_logger() : fallback.get();
  }
  if (!sink->should_log(level)) return;
  std::string line(message);
  for (const Field& f : fields) {
    line += ' ';
    line += f.first;
    line += '=';
    line += f.second;
  }
  sink->log(level, "{}", line);
}

}  // namespace tavo_core::store::log
