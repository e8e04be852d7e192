/*
 * Starts a child and hands back its pid with the read end of its output. The caller should read to
 * the end before calling wait_for, because a child blocked on a full pipe never exits. wait_for
 * then reaps it, and describe_wait_status puts the result into words.
 */
#include "process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tavo_platform::process {

std::expected<Spawned, PlatformError> spawn_reading(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec on both ends: a child spawned meanwhile by another thread must not inherit
  // the write end, or the reader would never see the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(PlatformError::io(errno));

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(program.native());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, since a later reallocation could leave
  // them dangling.
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The dup2 copy on descriptor 1 lacks close-on-exec, so it survives into the program while both
  // original pipe ends close.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(PlatformError::io(rc));
  }
  return Spawned{pid, fds[0]};
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A wait interrupted by a signal is repeated; other failures give -1, described as "unknown".
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string describe_wait_status(int status) {
  if (status == -1) return "unknown";
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace tavo_platform::process
