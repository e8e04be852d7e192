// Starting a program as a child of a test or benchmark, with an environment of its own.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tavo_test {

// A whole file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// This process's environment without TAVO_* variables and without the names in `env`, plus `env`.
inline std::vector<std::string> child_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (kv.rfind("TAVO_", 0) == 0 || env.count(kv.substr(0, kv.find('=')))) continue;
    vars.push_back(std::move(kv));
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  return vars;
}

// Forks and runs `argv` (argv[0] a path) with child_environment(env). Its standard error is
// appended to `stderr_file`; standard input and output are `stdin_fd` / `stdout_fd` when those
// are not -1, else the caller's. Returns the child's pid, or -1 when it could not be forked.
inline pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& stderr_file, int stdin_fd = -1, int stdout_fd = -1) {
  auto vars = child_environment(env);
  std::vector<char*> envp, args;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (err >= 0) ::close(err);
  return pid;
}

}  // namespace tavo_test
