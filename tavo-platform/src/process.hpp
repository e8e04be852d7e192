// Child processes for system tools: spawned with a fixed argument vector (never a shell), the
// standard output read through a pipe, standard input and standard error on /dev/null.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavo_platform::detail {

struct Spawned {
  pid_t pid;
  int stdout_fd;  // the read end of the child's standard output; the caller closes it
};

// Starts `program` with `args` (argv[0] is the program path). The error is the reason the
// program could not be started (ENOENT for a missing program, EACCES, ...).
std::expected<Spawned, std::error_code> spawn_reading(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args);

// Waits for the child and answers its raw wait status.
int wait_for(pid_t pid);

// "exit status: N" or "signal: N".
std::string describe_wait_status(int status);

}  // namespace tavo_platform::detail
