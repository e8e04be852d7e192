// restart_self in a child of the test: the new image is this test program again, which reports
// what it inherited from a static initialiser (before any test runs) and ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "daemon_process.hpp"
#include "tavo_daemon/daemon.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

constexpr const char* kReportVariable = "TAVO_TEST_RESTART_REPORT";

std::string own_cmdline() {
  return tavo_daemon_test::read_text("/proc/self/cmdline");
}

// Runs in the re-executed image only.
const bool kReported = [] {
  const char* report = std::getenv(kReportVariable);
  if (report == nullptr) return false;
  std::string open_fds;
  for (int fd = 3; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) open_fds += std::to_string(fd) + " ";
  std::ofstream out(report, std::ios::binary);
  out << ::getpid() << "\n" << open_fds << "\n" << own_cmdline();
  out.close();
  ::_exit(0);
}();

TEST(RestartSelf, SamePidSameArgumentsNoDescriptorLeft) {
  ASSERT_FALSE(kReported);
  tavo_test::TempDir dir;
  const auto report = dir / "report";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kReportVariable, report.c_str(), 1);
    int p[2];
    if (::pipe(p) != 0) ::_exit(8);  // inheritable on purpose
    tavo_daemon::restart_self();
    ::_exit(9);  // the exec failed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "8: no pipe, 9: the exec failed";
  const std::string text = tavo_daemon_test::read_text(report);
  const auto first = text.find('\n');
  const auto second = text.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, first), std::to_string(pid));
  EXPECT_EQ(text.substr(first + 1, second - first - 1), "") << "descriptors above 2 that survived the exec";
  EXPECT_EQ(text.substr(second + 1), own_cmdline());
}

}  // namespace
