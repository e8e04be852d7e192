#include "store/log.hpp"

#include <spdlog/spdlog.h>

namespace tavo_core::store::log {

void write(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  std::shared_ptr<spdlog::logger> logger = spdlog::get(std::string(target));
  spdlog::logger* sink = logger ? logger.get() : spdlog::default_logger_raw();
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
