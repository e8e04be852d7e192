// Child processes for system tools: spawned with a fixed argument vector (never a shell), the
// standard output read through a pipe, standard input and standard error on /dev/null.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tavo_platform/error.hpp"

namespace tavo_platform::process {

struct Spawned {
  pid_t pid;
  int stdout_fd;  // the read end of the child's standard output; the caller closes it
};

// Starts `program` with `args` (argv[0] is the program path). The error is an Io error with the
// reason the program could not be started (ENOENT for a missing program, EACCES, ...).
std::expected<Spawned, PlatformError> spawn_reading(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args);

// Waits for the child and answers its raw wait status.
int wait_for(pid_t pid);

// "exit status: N" or "signal: N".
std::string describe_wait_status(int status);

}  // namespace tavo_platform::process
