// The service configuration: one record resolved at start by every mode of the executable, from
// environment variables ("TAVO_…"), the file "config.toml" and built-in defaults, in falling
// precedence. Every value has a default, so a missing file is a complete configuration. The
// record is never re-read: changes from the desktop are written into the file (write_roots,
// write_settings) and the service restarts to apply them.
//
// On this platform the data folder is tavo_platform::data_folder() ($XDG_DATA_HOME/Sorvanta or
// ~/.local/share/Sorvanta), the bookmark library folder $XDG_CONFIG_HOME or ~/.config, and the
// home folder HOME, else the password database.
//
// The file is read only when it is a regular file of at most 1 MiB; a path holding a NUL byte is
// refused. Roots and sensitive folders are made canonical where they exist (a sensitive folder
// that cannot be is normalised lexically), and repeated roots are dropped after that.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_connectors/bookmark/fetch.hpp"
#include "tavo_core/sensitive.hpp"
#include "tavo_daemon/error.hpp"
#include "tavo_ipc/records.hpp"
#include "tavo_models/catalogue.hpp"

namespace tavo_daemon::config {

using SensitiveMode = tavo_core::sensitive::SensitiveMode;

// Page fetching of the bookmark connector: on or off, least time between two requests to one
// host, the request time-out (always 15 s) and the cap on a page body in bytes.
using FetchSettings = tavo_connectors::bookmark::fetch::FetchConfig;

struct Config {
  std::filesystem::path config_path;  // the file read, or that would have been read
  std::filesystem::path db;
  std::filesystem::path socket;
  std::vector<std::filesystem::path> roots;  // in written order
  bool roots_from_env = false;               // TAVO_ROOTS present: the roots cannot be changed
  std::vector<std::filesystem::path> sensitive;
  SensitiveMode sensitive_mode = SensitiveMode::Outline;
  tavo_ipc::SchedulerMode mode = tavo_ipc::SchedulerMode::Balanced;
  std::uint64_t max_workers = 1;
  tavo_models::ModelSpec model;
  std::optional<std::filesystem::path> models_dir;
  bool bookmarks = true;
  FetchSettings fetch;
  std::filesystem::path library_dir;
  std::optional<std::uint16_t> http_port;  // present: the local HTTP interface is on
  std::optional<std::uint64_t> idle_secs;
  std::uint64_t hold_reconcile_ms = 0;
  // Present among TAVO_SENSITIVE, TAVO_SENSITIVE_MODE, TAVO_MODE, TAVO_BOOKMARK_FETCH, TAVO_MODEL.
  std::vector<std::string> env_overrides;

  // Resolves the record (environment, file, defaults). Errors: "找不到 home 目录",
  // "找不到系统数据目录", "读取 {}", "解析 {}" (over the reader's text), "未知敏感目录模式 {}（outline
  // / deny）", "未知调度模式 {}（aggressive / balanced / eco）", "未知语义模型 {}（bge-m3 / e5-small）".
  static std::expected<Config, Error> load();

  // `db` is "tavo.db" in the data folder and `socket` the protocol's default socket, compared
  // component by component.
  bool is_default_location() const;
};

// The data folder, or "找不到系统数据目录".
std::expected<std::filesystem::path, Error> data_dir();
// The home folder: HOME when set and not empty, else the password database; none otherwise.
std::optional<std::filesystem::path> home_dir();

// A sensitive folder as it is kept: canonical when that succeeds, else normalised without the
// file system ("." and ".." resolved, no trailing separator), so the folder it names does not
// depend on links that appear later.
std::filesystem::path sensitive_folder(const std::filesystem::path& path);

// "~" and "~/rest" against `home`; every other text unchanged.
std::filesystem::path expand(std::string_view text, const std::filesystem::path& home);
// Absent (unset, not UTF-8), true ("1", "on", "yes", "true") or false (anything else).
std::optional<bool> env_flag(const char* name);
// Absent, or the value split at ":" with empty pieces dropped.
std::optional<std::vector<std::filesystem::path>> env_paths(const char* name);
// Digits with at most one leading "+", fitting `max`; none otherwise.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max = UINT64_MAX);
// The text in debugging form: quoted, with \" \\ \t \r \n \0 and \u{…} escapes.
std::string debug_quote(std::string_view text);

// Moves the legacy folder "Tavo" beside the data folder to the data folder when only it exists.
// Error "把 {} 挪到 {}". Answers the data folder.
std::expected<std::filesystem::path, Error> migrate_legacy_data_dir(const std::filesystem::path& base);
std::expected<std::filesystem::path, Error> migrate_default_data_dir();

// The five settings that write_settings stores.
struct SettingsWrite {
  std::vector<std::filesystem::path> sensitive;
  std::string sensitive_mode;  // "outline" or "deny"
  std::string mode;            // "aggressive", "balanced" or "eco"
  std::string model;           // "e5-small" or "bge-m3"
  bool fetch = false;
};

// Rewrite single keys of the file at `path`, keeping every other byte: "roots"; or "sensitive",
// "sensitive_mode", "mode", "model" and "fetch" of table "bookmarks". The new text goes to a
// temporary file beside it (created exclusively, never through a link, with the old file's mode
// or 0600), which is flushed and renamed over the file; the folder is flushed after. Errors:
// "读取 {}", "解析 {}", "写入 {}" or the bare system error. Callers hold one lock over a rewrite
// and whatever follows it (Shared::config_write).
std::expected<void, Error> write_roots(const std::filesystem::path& path,
                                       const std::vector<std::filesystem::path>& roots);
std::expected<void, Error> write_settings(const std::filesystem::path& path, const SettingsWrite& settings);

}  // namespace tavo_daemon::config
