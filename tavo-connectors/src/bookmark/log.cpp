#include "bookmark/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tavo_connectors::bookmark::log {

void write(spdlog::level::level_enum level, std::string_view message, std::initializer_list<Field> fields) {
  std::shared_ptr<spdlog::logger> logger = spdlog::get(std::string(kTarget));
  if (!logger) {
    static const std::shared_ptr<spdlog::logger> fallback = [] {
      auto l = std::make_shared<spdlog::logger>(std::string(kTarget),
                                                std::make_shared<spdlog::sinks::stderr_sink_mt>());
      l->set_level(spdlog::default_logger_raw()->level());
      return l;
    }();
    logger = fallback;
  }
  if (!logger->should_log(level)) return;
  std::string line(message);
  for (const Field& f : fields) {
    line += ' ';
    line += f.first;
    line += '=';
    line += f.second;
  }
  logger->log(level, "{}", line);
}

}  // namespace tavo_connectors::bookmark::log
