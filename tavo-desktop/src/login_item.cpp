/*
 * Manages the desktop autostart entry that launches the program with --daemon at login. The file
 * itself is the only state: installed and status look for it, set writes or removes it. To enable,
 * set builds the content with entry_text, which quotes the executable path for the Exec line and
 * then escapes it, writes a temporary file and renames it into place.
 */
#include "tavo_desktop/login_item.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tavo_desktop/app.hpp"

namespace tavo_desktop::login_item {

namespace fs = std::filesystem;

namespace {

std::string sys_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

bool has_control(std::string_view s) {
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up don't turn negative and pass
  // as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::optional<fs::path> entry_path() {
  auto base = xdg_config_home();
  if (!base) return std::nullopt;
  return *base / "autostart" / std::string(ENTRY_NAME);
}

// Quotes only when needed, but doubles '%' in both cases, since a single one starts a field code
// in Exec. For example, /opt/my app/x% becomes "/opt/my app/x%%", and an empty argument becomes a
// pair of quotes.
std::string quote_exec_arg(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

std::string escape_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::expected<std::string, std::string> entry_text(const fs::path& exe) {
  // A newline in the path would end the Exec line and let the rest be read as further keys.
  if (has_control(exe.native()))
    return std::unexpected(std::string("可执行文件路径含控制字符，不能写入开机自启项"));
  // Order matters: the quoting adds backslashes, and the value escaping then doubles them. The
  // path /a$b becomes "/a\$b" and is written as "/a\\$b".
  const std::string exec = escape_value(quote_exec_arg(exe.native()) + " --daemon");
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Sorvanta\nComment=Sorvanta indexing service\nExec={}\n"
      "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n",
      exec);
}

std::string status(const fs::path& path) {
  return installed(path) ? "enabled" : "not_registered";
}

bool installed(const fs::path& path) {
  struct stat st {};
  // lstat counts a symbolic link as installed even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> uninstall(const fs::path& path) {
  // An entry that is already absent is a success, so disabling twice works.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("删除 {}：{}", path_text(path), sys_text(errno)));
  return {};
}

std::expected<std::string, std::string> set(const fs::path& path, const fs::path& exe, bool enabled) {
  if (!enabled) {
    if (auto r = uninstall(path); !r) return std::unexpected(r.error());
    return login_item::status(path);
  }
  auto text = entry_text(exe);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("创建 {}：{}", path_text(path.parent_path()), ec.message()));
  // The temporary file sits in the same folder because rename can't cross file systems.
  const std::string temp = path.native() + ".new";
  ::unlink(temp.c_str());  // an interrupted earlier attempt; unlink never follows a link
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("写入 {}：{}", path_text(temp), sys_text(errno)));
  int err = 0;
  std::size_t done = 0;
  while (done < text->size()) {
    const ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    if (n < 0) {
      // A signal may interrupt the write before any byte is taken; the same range is tried again.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the final name doesn't appear ahead of its content.
  // From here on, err keeps the first failure.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // rename replaces an existing entry in one step; on failure the old one stays as it was.
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("写入 {}：{}", path_text(path), sys_text(err)));
  }
  return login_item::status(path);
}

}  // namespace tavo_desktop::login_item
