// Registering this program's tool server with Claude Desktop, which starts the MCP servers named
// in its own JSON file, "$XDG_CONFIG_HOME/Claude/claude_desktop_config.json" on this platform.
//
// The file is the user's: it is read without blocking (a FIFO in its place never hangs the
// window) and only up to 16 MiB, never written through a link or when it is not a regular file,
// backed up before it changes (owner-only, to a name no earlier backup holds) and replaced in
// one rename of a flushed, exclusively created temporary file that keeps the old file's mode.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tavo_desktop/error.hpp"

namespace tavo_desktop::claude {

// The largest configuration file read.
inline constexpr std::size_t MAX_CONFIG_BYTES = 16 * 1024 * 1024;

// xdg_config_home() / "Claude" / "claude_desktop_config.json"; none without a usable folder.
std::optional<std::filesystem::path> default_config_path();

// Whether Claude Desktop runs: a process under `proc_root` whose command name or program file
// name is "claude-desktop" or "Claude".
bool claude_desktop_running(const std::filesystem::path& proc_root = "/proc");

// {"command": exe, "args": ["--mcp"]}.
nlohmann::json entry(const std::filesystem::path& exe);

// "connected", "other", "not_connected" or "no_claude".
std::string status(const std::filesystem::path& config, const std::filesystem::path& exe);

// Writes the "sorvanta" entry (dropping a legacy "tavo" one); the backup path, or none when there
// was no file. Errors carry the codes "claude_config_io" and "claude_config_invalid"; the file
// is unchanged after every error.
std::expected<std::optional<std::filesystem::path>, CmdError> connect(const std::filesystem::path& config,
                                                                      const std::filesystem::path& exe);

}  // namespace tavo_desktop::claude
