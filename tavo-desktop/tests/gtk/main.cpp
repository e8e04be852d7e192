// The window tests need a display and a bus before GTK or GIO look at the environment, and a
// GTK application can be set up only once per process: every test runs in a child process of
// its own (forked before anything of GTK exists), with its own X server and bus.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gtk/session.hpp"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 0; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();

  std::vector<std::string> names;
  auto* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto* info = suite->GetTestInfo(j);
      names.push_back(std::string(suite->name()) + "." + info->name());
    }
  }
  // A filter given by the caller (CTest runs one test per process) runs here directly.
  if (names.size() <= 1 || ::testing::GTEST_FLAG(filter) != "*") {
    (void)tavo_desktop_test::session();
    return RUN_ALL_TESTS();
  }
  int failed = 0;
  for (const auto& name : names) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::testing::GTEST_FLAG(filter) = name;
      (void)tavo_desktop_test::session();
      const int r = RUN_ALL_TESTS();
      std::fflush(nullptr);
      std::exit(r);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
      std::fprintf(stderr, "[  FAILED  ] %s (child status %d)\n", name.c_str(), status);
    }
  }
  std::fprintf(stderr, "%zu tests in child processes, %d failed\n", names.size(), failed);
  return failed == 0 ? 0 : 1;
}
