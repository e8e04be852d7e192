/*
 * Gives the process its own home folder and session bus, and an X server when DISPLAY is not set,
 * all announced through environment variables that child programs inherit. `session()` runs
 * `make()` on its first call and keeps the result; `spawn_first_line` starts each server and
 * learns from its first output line where it listens. The pids and the folder sit in file-wide
 * variables because `stop_children`, an exit handler, takes no arguments. Call `session()` before
 * GTK or GIO is used, since they read the environment early.
 */
#include "gtk/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tavo_desktop_test {

namespace {

pid_t xvfb_pid = -1;
pid_t bus_pid = -1;
std::string tmp_root;

void stop_children() {
  // A pid of -1 means nothing to stop. Waiting after the signal ensures that the server is gone
  // before the folder is removed.
  for (pid_t* p : {&bus_pid, &xvfb_pid}) {
    if (*p > 0) {
      ::kill(*p, SIGTERM);
      ::waitpid(*p, nullptr, 0);
      *p = -1;
    }
  }
  if (!tmp_root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmp_root, ec);
  }
}

// Starts argv with its standard output on a pipe; the first line it writes, or "".
std::string spawn_first_line(std::vector<std::string> argv, pid_t& pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  pid = ::fork();
  if (pid == 0) {
    // Ends with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Reads byte by byte so as to stop at the newline: the server keeps running and its pipe open,
  // so reading to the end would block. If exec fails, the pipe closes and the line stays empty.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  return line;
}

Session make() {
  Session s;
  char tmpl[] = "/tmp/tavo-desktop-gtk-XXXXXX";
  tmp_root = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  s.home = tmp_root;
  ::setenv("HOME", tmp_root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (s.home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (s.home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (s.home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (s.home / "run").c_str(), 1);
  std::filesystem::create_directories(s.home / "run");
  std::filesystem::permissions(s.home / "run", std::filesystem::perms::owner_all);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_A11Y", "none", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  std::atexit(stop_children);

  if (std::getenv("DISPLAY") == nullptr) {
    // A server that named its display but does not take a client is replaced by a new one.
    for (int attempt = 0; attempt < 3 && std::getenv("DISPLAY") == nullptr; ++attempt) {
      std::string n = spawn_first_line(
          {"Xvfb", "-displayfd", "1", "-screen", "0", "1440x900x24", "-nolisten", "tcp"}, xvfb_pid);
      if (!n.empty()) {
        ::setenv("DISPLAY", (":" + n).c_str(), 1);
        // On success the loop is left with `xvfb_pid` still set, so the exit handler stops this
        // server. Each other way through clears DISPLAY and the pid for the next attempt.
        if (run_program({"sh", "-c", "xdotool getdisplaygeometry >/dev/null 2>&1"}) == 0) break;
        ::unsetenv("DISPLAY");
      }
      // A server that named no display may still be running: it goes too, and is reaped.
      if (xvfb_pid > 0) {
        ::kill(xvfb_pid, SIGTERM);
        ::waitpid(xvfb_pid, nullptr, 0);
      }
      xvfb_pid = -1;
    }
    if (std::getenv("DISPLAY") == nullptr) s.why = "Xvfb could not be started";
  }
  s.display = std::getenv("DISPLAY") != nullptr;
  // A new bus is started even if the environment names one. `--nofork` keeps the daemon under the
  // pid that is stopped later.
  std::string address =
      spawn_first_line({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, bus_pid);
  if (!address.empty()) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    s.bus = true;
  } else {
    s.why += " dbus-daemon could not be started";
  }
  return s;
}

}  // namespace

const Session& session() {
  static Session s = make();
  return s;
}

int run_program(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto a : argv) args.push_back(::strdup(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // -1 stands for a failed fork or wait, or a program ended by a signal; one that could not be
  // executed gives 127.
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tavo_desktop_test
