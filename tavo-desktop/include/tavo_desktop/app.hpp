// The shell's one managed value and the facts of the application every command may need.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavo_daemon/config.hpp"
#include "tavo_desktop/error.hpp"

namespace tavo_desktop {

inline constexpr std::string_view APP_NAME = "Sorvanta";
inline constexpr std::string_view APP_VERSION = "1.0.2";
inline constexpr std::string_view APP_ID = "app.sorvanta.desktop";
// The page security policy every embedded page is served with.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// Built once at start from the desktop's one configuration load and never changed after: a
// configuration that failed to load stays failed until the application restarts.
class App {
 public:
  explicit App(tavo_daemon::config::Config config) : cfg_(std::move(config)) {}
  // The load error's text with its whole chain of context texts.
  explicit App(std::string load_error) : cfg_(std::move(load_error)) {}
  // Loads the configuration the way every mode does.
  static App load();

  // The configuration, or {"internal", "读取配置失败：" + the load error}.
  std::expected<const tavo_daemon::config::Config*, CmdError> cfg() const;

 private:
  std::variant<tavo_daemon::config::Config, std::string> cfg_;
};

// The running executable's path (/proc/self/exe), or {"internal", the system's text}.
std::expected<std::filesystem::path, CmdError> current_exe();

// The path to show for `path`: itself when its metadata can be read, else its parent folder
// (itself when it has none).
std::filesystem::path log_target(const std::filesystem::path& path);

// XDG base folders: the variable when it holds an absolute path, else HOME joined with the
// fallback (".local/share", ".config"); none when neither is usable.
std::optional<std::filesystem::path> xdg_data_home();
std::optional<std::filesystem::path> xdg_config_home();

// The application's own data folder: xdg_data_home() / "app.sorvanta.desktop". It holds the
// onboarding marker and the web views' storage.
std::optional<std::filesystem::path> app_data_dir();

// A path as text for the page, with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tavo_desktop
