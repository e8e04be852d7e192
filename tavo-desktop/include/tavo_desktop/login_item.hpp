// Launch at login on this platform: an XDG autostart entry that runs this executable with
// "--daemon" when the user's session starts. There is no system registry to ask, so the state
// is the entry's presence: "enabled" or "not_registered".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo_desktop::login_item {

inline constexpr std::string_view ENTRY_NAME = "app.sorvanta.daemon.desktop";

// xdg_config_home() / "autostart" / ENTRY_NAME; none without a usable folder.
std::optional<std::filesystem::path> entry_path();

// One argument quoted for an Exec key as the Desktop Entry rules ask: in double quotes when it
// holds a reserved character, with " ` $ \ escaped inside and every "%" doubled. Arguments with
// control characters have no form; callers refuse them.
std::string quote_exec_arg(std::string_view arg);
// The value as written in the file: "\" written "\\" (the key file's own escape).
std::string escape_value(std::string_view value);

// The whole entry for `exe`, or the error text when the path holds a control character.
std::expected<std::string, std::string> entry_text(const std::filesystem::path& exe);

// "enabled" when the entry at `path` exists, else "not_registered".
std::string status(const std::filesystem::path& path);
// Writes (atomically: a flushed temporary file renamed over it) or removes the entry; the new
// state word, or the error text for "login_item_failed".
std::expected<std::string, std::string> set(const std::filesystem::path& path,
                                            const std::filesystem::path& exe, bool enabled);

// The service launcher's view of the same entry: installed, and removed (a missing one is fine).
bool installed(const std::filesystem::path& path);
std::expected<void, std::string> uninstall(const std::filesystem::path& path);

}  // namespace tavo_desktop::login_item
