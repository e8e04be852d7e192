// Re-executing the service after a change that needs a fresh process.
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "tavo_daemon/daemon.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_daemon {

namespace fs = std::filesystem;

namespace {

// Every descriptor above 2 is closed by the exec, and stays open should the exec fail.
void cloexec_above_stderr() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

void restart_self() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    tavo_platform::log::error("tavo_daemon",
                              fmt::format("重启失败，找不到自身路径：{}", Error::system(ec).message()));
    return;
  }
  // An update replaced the file: the kernel names the old one "… (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(exe.native()).ends_with(kDeleted)) {
    fs::path plain(exe.native().substr(0, exe.native().size() - kDeleted.size()));
    if (fs::exists(plain, ec)) exe = plain;
  }
  tavo_platform::log::info("tavo_daemon", "daemon 重启");
  auto cmdline = read_small_file("/proc/self/cmdline", 1 << 20);
  std::vector<std::string> args;
  if (cmdline) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < cmdline->size(); ++i) {
      if ((*cmdline)[i] == '\0') {
        args.emplace_back(cmdline->substr(start, i - start));
        start = i + 1;
      }
    }
  }
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  cloexec_above_stderr();
  ::execv(exe.c_str(), argv.data());
  const int err = errno;
  tavo_platform::log::error("tavo_daemon",
                            fmt::format("重启失败（{}）：{}", exe.string(), Error::system(err).message()));
}

}  // namespace tavo_daemon
