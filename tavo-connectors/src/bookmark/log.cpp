/*
 * Forwards events to the platform's shared log under the connector's fixed target, so callers pass
 * only level, message and fields.
 */
#include "bookmark/log.hpp"

#include "tavo_platform/log.hpp"

namespace tavo_connectors::bookmark::log {

void write(spdlog::level::level_enum level, std::string_view message, std::initializer_list<Field> fields) {
  tavo_platform::log::write(level, kTarget, message, fields);
}

}  // namespace tavo_connectors::bookmark::log
