// ensure_running against the real executable, and the start-failure detail.
#include "tavo_daemon/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

#include "daemon_process.hpp"
#include "env_guard.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavo_daemon_test::eventually;

// Points the data folder, home and roots at a temporary folder, so the configuration loaded here
// and the service started by a test agree on socket and log without touching the user's own files.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "home");
    env.set("XDG_DATA_HOME", (dir / "data").string());
    env.set("HOME", (dir / "home").string());
    env.set("TAVO_ROOTS", "");
    // Loaded after the variables are set, since the paths come from them.
    auto c = tavo_daemon::config::Config::load();
    ASSERT_TRUE(c);
    config = *c;
  }
  void TearDown() override {
    // Connecting fails when no service is left, and then there is nothing to stop. Otherwise the
    // wait for the socket to vanish keeps the folder from being deleted under a service that is
    // still closing.
    if (auto client = tavo_ipc::Client::connect(config.socket, "tavo-cli")) {
      (void)client->request(tavo_ipc::request::Shutdown{});
      eventually([&] { return !fs::exists(fs::symlink_status(config.socket)); }, 5s);
    }
  }
  // The service's pid, from its end of a connection.
  pid_t service_pid() {
    auto s = tavo_ipc::UnixStream::connect(config.socket);
    if (!s) return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    // For a connected Unix socket, Linux reports the process that called listen() at the other
    // end, which here is the service. -1 stands for no connection or no credentials.
    if (::getsockopt(s->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return -1;
    return cred.pid;
  }

  tavo_test::TempDir dir;
  tavo_daemon_test::EnvGuard env;
  tavo_daemon::config::Config config;
};

TEST_F(Launch, StartsAStoppedServiceThatOutlivesNoZombieNoStrayDescriptor) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // inheritable on purpose
  struct stat leaked {};
  // The inode number identifies the pipe later, as /proc shows a pipe descriptor as
  // "pipe:[inode]".
  ASSERT_EQ(::fstat(leak[0], &leaked), 0);
  auto started = tavo_daemon::ensure_running(config, TAVO_SORVANTA_EXE);
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(started) << started.error().full();
  errno = 0;
  // With WNOHANG, 0 would mean a child still running and a positive pid one just reaped. Only -1
  // with ECHILD says that the service is no child of this process.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the caller has no child left to reap";

  const pid_t pid = service_pid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "a session of its own";
  const std::string pipe_name = "pipe:[" + std::to_string(leaked.st_ino) + "]";
  std::error_code ec;
  // Goes through the service's open descriptors; a match with the pipe's name would mean that it
  // inherited one from the caller.
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const auto target = fs::read_symlink(fd.path(), ec);
    EXPECT_NE(target.string(), pipe_name) << "descriptor " << fd.path().filename();
  }
  // Standard input and output are the null device, standard error the log.
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/0", pid), ec), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", pid), ec), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/2", pid), ec),
            dir / "data" / "Sorvanta" / "zirividud.log");

  // Running: no second start (an executable that does not exist is never needed).
  EXPECT_TRUE(tavo_daemon::ensure_running(config, "/nonexistent/sorvanta"));
  EXPECT_EQ(service_pid(), pid);
}

TEST_F(Launch, ACallerBlockingSigtermStillStartsAStoppableService) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked and ignored signals both survive fork and exec. Unless the launch resets them, the
  // service would start deaf to SIGTERM.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ign {
  }, old_action{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &old_action);
  auto started = tavo_daemon::ensure_running(config, TAVO_SORVANTA_EXE);
  ::sigaction(SIGTERM, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Checked only after the old action and mask are back, so a failure here does not leave later
  // tests with SIGTERM blocked.
  ASSERT_TRUE(started) << started.error().full();
  const pid_t pid = service_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(config.socket)); }, 5s));
}

TEST_F(Launch, ABrokenConfigurationIsDaemonExitedWithItsDetail) {
  const fs::path file = dir / "config.toml";
  std::ofstream(file) << "max_workers = \"x\"\n";
  // Set after SetUp loaded `config`, so this process holds a valid configuration and only the
  // started one reads the broken file.
  env.set("TAVO_CONFIG", file.string());
  const std::string log_text = "earlier line that is not looked at\n";
  fs::create_directories(dir / "data" / "Sorvanta");
  // Puts older text in the log, which must not turn up in the message: the detail has to come from
  // this start alone.
  std::ofstream(dir / "data" / "Sorvanta" / "zirividud.log") << log_text;
  auto r = tavo_daemon::ensure_running(config, TAVO_SORVANTA_EXE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), tavo_daemon::Error::Kind::DaemonExited);
  // Column 15 is the opening quote of "x": 11 characters of key, a space, the equals sign and
  // another space come before it.
  EXPECT_EQ(
      r.error().message(),
      "daemon 启动后立即退出：invalid type: expected an integer for key `max_workers` at line 1 column 15");
}

TEST_F(Launch, ASilentListenerIsAnErrorWithinSeconds) {
  fs::create_directories(config.socket.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field; the zeroed struct supplies the terminator.
  std::strncpy(addr.sun_path, config.socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without accept(), so a client connects and
  // then hears nothing. Without a time limit of its own, ensure_running would wait forever.
  ASSERT_EQ(::listen(fd, 8), 0);  // never accepts
  const auto before = std::chrono::steady_clock::now();
  auto r = tavo_daemon::ensure_running(config, TAVO_SORVANTA_EXE);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), tavo_daemon::Error::Kind::DaemonExited) << r.error().full();
  ::close(fd);
  fs::remove(config.socket);
}

TEST(StartupFailureDetail, Cases) {
  struct Case {
    std::string text, detail;
  };
  // Blank lines, gutter and caret lines, and lines with Chinese text are dropped, and the rest is
  // joined with " · ". A "sorvanta --daemon" line is kept from after its path, so "打开索引库
  // /d/tavo.db: file is not a database" gives "file is not a database".
  const std::vector<Case> cases = {
      {"", ""},
      {"\n  \n", ""},
      {"sorvanta --daemon：配置错误：解析 /x/c.toml: TOML parse error at line 1, column 15\r\n  |\n1 | "
       "max_workers = \"x\"\n  "
       "|               ^^^\ninvalid type: string \"x\", expected u64\n",
       "TOML parse error at line 1, column 15 · invalid type: string \"x\", expected u64"},
      {"sorvanta --daemon：打开索引库 /d/tavo.db: file is not a database\n", "file is not a database"},
      {"2026 info 中文\nplain tail\n中文 tail\n", "plain tail"},
      {"only chinese 文字\n^caret\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tavo_daemon::startup_failure_detail(c.text), c.detail) << c.text;
  // The last 64 KiB are 65536 bytes. "\nlast\n" takes 6 of them, which leaves 65530 of the x's,
  // and the head line falls outside the window.
  const std::string huge = "sorvanta --daemon：head\n" + std::string(100000, 'x') + "\nlast\n";
  // The window starts inside the long line, which then heads the detail.
  EXPECT_EQ(tavo_daemon::startup_failure_detail(huge), std::string(65530, 'x') + " · last")
      << "only the last 64 KiB";
}

}  // namespace
