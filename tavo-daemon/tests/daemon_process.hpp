// The real executable, started as a child of the test with its own environment.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavo_test/child_process.hpp"
#include "tavo_test/eventually.hpp"

namespace tavo_daemon_test {

using tavo_test::read_text;

using tavo_test::eventually;

class DaemonProcess {
 public:
  // Runs `sorvanta --daemon` with the test's environment minus TAVO_* plus `env`; its standard
  // error goes to `stderr_file` (so it is no terminal and the service logs to its file).
  DaemonProcess(const std::map<std::string, std::string>& env, const std::filesystem::path& stderr_file) {
    pid_ = tavo_test::spawn({TAVO_SORVANTA_EXE, "--daemon"}, env, stderr_file);
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status (or 128 + signal), or none when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (status_) return status_;
    eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tavo_daemon_test
