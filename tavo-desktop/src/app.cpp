/*
 * Carries either a loaded configuration or the text of why loading failed, so a bad configuration
 * surfaces as an error from cfg() rather than at load time. The remaining functions find paths:
 * the running executable through /proc, and the XDG folders from the environment, from which
 * app_data_dir derives the application's own folder.
 */
#include "tavo_desktop/app.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "tavo_platform/utf8.hpp"

namespace tavo_desktop {

namespace fs = std::filesystem;

nlohmann::ordered_json CmdError::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["message"] = message;
  return j;
}

App App::load() {
  auto config = tavo_daemon::config::Config::load();
  if (!config) return App(config.error().full());
  return App(std::move(*config));
}

std::expected<const tavo_daemon::config::Config*, CmdError> App::cfg() const {
  if (const auto* c = std::get_if<tavo_daemon::config::Config>(&cfg_)) return c;
  return std::unexpected(CmdError::internal("读取配置失败：" + std::get<std::string>(cfg_)));
}

std::expected<fs::path, CmdError> current_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(CmdError::internal(fmt::format("{} (os error {})", ec.message(), ec.value())));
  return exe;
}

fs::path log_target(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  // The link itself is examined, so a dangling link counts as present; a log not yet written falls
  // back to its folder.
  if (!ec) return path;
  fs::path parent = path.parent_path();
  return parent.empty() ? path : parent;
}

namespace {

std::optional<fs::path> xdg_base(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // A relative, empty or unset value is ignored: XDG_CONFIG_HOME=conf with HOME=/home/u gives
  // /home/u/.config. HOME must be absolute too.
  if (value != nullptr && value[0] == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home) / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> xdg_data_home() {
  return xdg_base("XDG_DATA_HOME", ".local/share");
}
std::optional<fs::path> xdg_config_home() {
  return xdg_base("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> app_data_dir() {
  auto base = xdg_data_home();
  if (!base) return std::nullopt;
  return *base / std::string(APP_ID);
}

std::string path_text(const fs::path& path) {
  return tavo_platform::utf8::to_lossy(path.native());
}

}  // namespace tavo_desktop
