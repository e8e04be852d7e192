// Application updates. This build carries no update source, so a check reports it as not
// configured and an install is refused; the page then offers no update check.
#pragma once

#include <expected>
#include <string>

#include "tavo_desktop/error.hpp"

namespace tavo_desktop::updates {

// Whether this build has an update source.
bool configured();
// The "check_update" answer as JSON text: {"configured": false, "available": null}.
std::expected<std::string, CmdError> check_update(bool dry);
// {"updater_not_configured", "这个构建没有配置更新源"}.
std::expected<void, CmdError> install_update();

}  // namespace tavo_desktop::updates
