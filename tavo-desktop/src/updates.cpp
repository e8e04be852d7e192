/*
 * Stands in for an updater in a build without an update source: checks report nothing available
 * and installing fails.
 */
#include "tavo_desktop/updates.hpp"

namespace tavo_desktop::updates {

bool configured() {
  return false;
}

std::expected<std::string, CmdError> check_update(bool /*dry*/) {
  return std::string(R"({"configured":false,"available":null})");
}

std::expected<void, CmdError> install_update() {
  return std::unexpected(CmdError("updater_not_configured", "这个构建没有配置更新源"));
}

}  // namespace tavo_desktop::updates
