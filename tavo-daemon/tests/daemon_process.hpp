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

#include "tavo_test/eventually.hpp"

extern char** environ;

namespace tavo_daemon_test {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using tavo_test::eventually;

class DaemonProcess {
 public:
  // Runs `sorvanta --daemon` with the test's environment minus TAVO_* plus `env`; its standard
  // error goes to `stderr_file` (so it is no terminal and the service logs to its file).
  DaemonProcess(const std::map<std::string, std::string>& env, const std::filesystem::path& stderr_file) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      const std::string name = kv.substr(0, kv.find('='));
      if (kv.rfind("TAVO_", 0) == 0 || env.count(name)) continue;
      vars.push_back(kv);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = TAVO_SORVANTA_EXE, arg = "--daemon";
    char* argv[] = {exe.data(), arg.data(), nullptr};
    const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err, 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(err);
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
