/*
 * Reads and edits the Claude Desktop configuration so that it lists this executable as an MCP
 * server. Both status and connect read through read_config, which refuses links, special files and
 * oversized files; status only reports, while connect goes on to write. connect parses the
 * document, changes its own entries, saves a backup, then puts the new text in place by renaming a
 * finished temporary file. Until that rename the existing configuration is untouched, so an
 * earlier failure loses nothing. The caller should check claude_desktop_running before connecting.
 */
#include "tavo_desktop/claude.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "tavo_desktop/app.hpp"

namespace tavo_desktop::claude {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string sys_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

CmdError io_error(std::string message) {
  return CmdError("claude_config_io", std::move(message));
}

// Missing lets connect begin with an empty document; the other kinds stop it before anything is
// written.
enum class ReadFail { Missing, NotRegular, TooLarge, Io };
struct ReadError {
  ReadFail kind;
  int err = 0;
};

// The file's bytes: opened without following a final link and without blocking on a FIFO, and
// read only when it is a regular file of at most MAX_CONFIG_BYTES.
std::expected<std::string, ReadError> read_config(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(ReadError{ReadFail::Missing, err});
    // O_NOFOLLOW reports a link in the final position as ELOOP, so it is described as not a
    // regular file rather than by the system's text.
    if (err == ELOOP) return std::unexpected(ReadError{ReadFail::NotRegular, err});
    return std::unexpected(ReadError{ReadFail::Io, err});
  }
  struct stat st {};
  std::string bytes;
  ReadError failure{ReadFail::Io, 0};
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    failure.err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    failure.kind = ReadFail::NotRegular;
  } else if (static_cast<std::uint64_t>(st.st_size) > MAX_CONFIG_BYTES) {
    failure.kind = ReadFail::TooLarge;
  } else {
    ok = true;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        failure.err = errno;
        ok = false;
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
      // The file may grow after fstat, so the limit is enforced again on the bytes actually read.
      if (bytes.size() > MAX_CONFIG_BYTES) {
        failure.kind = ReadFail::TooLarge;
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) return std::unexpected(failure);
  return bytes;
}

std::string read_error_text(const fs::path& path, const ReadError& e) {
  switch (e.kind) {
    case ReadFail::NotRegular:
      return fmt::format("读取 {}：不是普通文件，没有修改", path_text(path));
    case ReadFail::TooLarge:
      return fmt::format("读取 {}：文件超过 16 MiB，没有修改", path_text(path));
    default:
      return fmt::format("读取 {}：{}", path_text(path), sys_text(e.err));
  }
}

// Empty text is blank too; connect treats such a file as an empty object instead of invalid JSON.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

std::string with_extension(const fs::path& config, std::string_view ext) {
  fs::path p = config;
  p.replace_extension(std::string(ext));
  return p.native();
}

// Writes `bytes` to a new file at `path` (exclusive, never through a link), flushed.
int write_new(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  // Returns before the unlink below, so a file that already held the name is left alone. The
  // result is 0 or an errno value.
  if (fd < 0) return errno;
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode asked for, whatever the process's file-creation mask.
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  // Flushed before the file is renamed into place, so a crash cannot leave the final name pointing
  // at data that never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // A partly written file is not left behind under the name.
  if (err != 0) ::unlink(path.c_str());
  return err;
}

// Makes the rename itself durable. Failures are ignored because the new configuration is already
// in place by then.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<fs::path> default_config_path() {
  auto base = xdg_config_home();
  if (!base) return std::nullopt;
  return *base / "Claude" / "claude_desktop_config.json";
}

// Compares both the process name and the executable's file name, since a process may rename itself
// and another user's exe link may be unreadable. The kernel cuts comm to 15 characters;
// "claude-desktop" has 14 and still fits. An unreadable proc_root counts as not running.
bool claude_desktop_running(const fs::path& proc_root) {
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    // Process folders are named by number; other entries in /proc are skipped.
    if (name[0] < '0' || name[0] > '9') continue;
    const fs::path pid = proc_root / name;
    std::ifstream comm_file(pid / "comm");
    std::string comm;
    std::getline(comm_file, comm);
    std::error_code ec;
    const std::string program = fs::read_symlink(pid / "exe", ec).filename().native();
    for (const std::string& n : {comm, program}) {
      if (n == "claude-desktop" || n == "Claude") found = true;
    }
    if (found) break;
  }
  ::closedir(dir);
  return found;
}

json entry(const fs::path& exe) {
  return json{{"command", path_text(exe)}, {"args", json::array({"--mcp"})}};
}

// Never writes. A file that is missing, unreadable or not a JSON object gives "not_connected",
// even where connect would refuse to change it.
std::string status(const fs::path& config, const fs::path& exe) {
  const fs::path folder = config.parent_path();
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return "no_claude";
  auto text = read_config(config);
  if (!text) return "not_connected";
  // With exceptions turned off, a syntax error yields a discarded value, which the object test
  // below rejects.
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return "not_connected";
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object()) return "not_connected";
  if (auto own = servers->find("sorvanta"); own != servers->end())
    return *own == entry(exe) ? "connected" : "other";
  // connect removes an entry under this name, so its presence alone already counts as a different
  // setup.
  return servers->contains("tavo") ? "other" : "not_connected";
}

// Returns the backup's path, or none when there was no file to back up.
std::expected<std::optional<fs::path>, CmdError> connect(const fs::path& config, const fs::path& exe) {
  const std::string shown = path_text(config);
  // 1. Read, never through a link and never anything but a regular file.
  std::optional<std::string> original;
  mode_t mode = 0600;
  if (auto text = read_config(config); text) {
    original = std::move(*text);
    struct stat st {};
    // The replacement is a new file, so the old permission bits are carried over; a configuration
    // created from nothing gets 0600.
    if (::lstat(config.c_str(), &st) == 0) mode = st.st_mode & 07777;
  } else if (text.error().kind != ReadFail::Missing) {
    return std::unexpected(io_error(read_error_text(config, text.error())));
  } else {
    struct stat st {};
    // A dangling link in the file's place reads as missing; it is not written through either.
    if (::lstat(config.c_str(), &st) == 0)
      return std::unexpected(io_error(read_error_text(config, ReadError{ReadFail::NotRegular, 0})));
  }

  // 2-4. The new document.
  json doc = json::object();
  if (original && !blank(*original)) {
    doc = json::parse(*original, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
      return std::unexpected(CmdError("claude_config_invalid",
                                      fmt::format("{} 不是有效的 JSON 对象，没有修改。请检查后再试", shown)));
  }
  auto servers = doc.find("mcpServers");
  if (servers == doc.end()) {
    doc["mcpServers"] = json::object();
  } else if (!servers->is_object()) {
    return std::unexpected(
        CmdError("claude_config_invalid", fmt::format("{} 里的 mcpServers 不是对象，没有修改", shown)));
  }
  // Only these two names change; other servers and top-level settings are kept. This json type
  // sorts its keys, so the saved file may list them in another order.
  json& own = doc["mcpServers"];
  own.erase("tavo");
  own["sorvanta"] = entry(exe);

  // 5. The backup: owner-only, created exclusively under a name nothing holds yet.
  std::optional<fs::path> backup;
  // Made even for a blank file, from the exact bytes read and not from the parsed document.
  if (original) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long secs =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    const std::string stem = with_extension(config, fmt::format("json.sorvanta-backup-{}", secs));
    // Two runs in one second need different names: at 1700000000 the first ends in
    // "backup-1700000000", the next in "backup-1700000000-1". Suffixes stop at 1000, and an error
    // other than EEXIST ends the search at once.
    for (int n = 0;; ++n) {
      std::string candidate = n == 0 ? stem : fmt::format("{}-{}", stem, n);
      const int err = write_new(candidate, *original, 0600);
      if (err == 0) {
        backup = fs::path(candidate);
        break;
      }
      if (err != EEXIST || n >= 1000)
        return std::unexpected(io_error(fmt::format("备份到 {}：{}", path_text(candidate), sys_text(err))));
    }
  }

  // 6. The folder.
  std::error_code ec;
  // Matters when no configuration existed; otherwise the folder already holds the file and its
  // backup.
  fs::create_directories(config.parent_path(), ec);
  if (ec) return std::unexpected(io_error(fmt::format("{} (os error {})", ec.message(), ec.value())));

  // 7-8. A temporary file beside it, then one rename.
  std::string text;
  try {
    // Invalid UTF-8 is written as the replacement character instead of making dump throw.
    text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(io_error(e.what()));
  }
  // In the same folder, because a rename is atomic only within one file system.
  const std::string temp = with_extension(config, "json.sorvanta-new");
  int err = write_new(temp, text, mode);
  if (err == EEXIST) {
    // Left by an interrupted earlier attempt; unlink never follows a link.
    ::unlink(temp.c_str());
    err = write_new(temp, text, mode);
  }
  if (err != 0) return std::unexpected(io_error(fmt::format("写入 {}：{}", path_text(temp), sys_text(err))));
  if (::rename(temp.c_str(), config.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(io_error(fmt::format("写入 {}：{}", shown, sys_text(err))));
  }
  sync_folder(config.parent_path());
  return backup;
}

}  // namespace tavo_desktop::claude
