// The real executable: start, readiness, single instance, stale sockets, signals, clients.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon_process.hpp"
#include "server_fixture.hpp"
#include "tavo_daemon/launch.hpp"
#include "tavo_daemon/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace rq = tavo_ipc::request;
using namespace std::chrono_literals;
using tavo_daemon_test::DaemonProcess;
using tavo_daemon_test::eventually;
using tavo_daemon_test::RawClient;
using tavo_daemon_test::read_text;
using tavo_daemon_test::request;

// Gives the tests a data and home folder of their own, so socket, log and store do not meet those
// of another run. The env map is handed over in start(), so a test that wants other variables has
// to change it before that call.
class DaemonExe : public ::testing::Test {
 protected:
  void SetUp() override {
    env = {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}, {"TAVO_ROOTS", ""}};
    fs::create_directories(dir / "home");
  }
  std::unique_ptr<DaemonProcess> start() { return std::make_unique<DaemonProcess>(env, dir / "stderr.txt"); }
  // Looks for the text anywhere in the log. A log left by an earlier process in the same folder
  // would satisfy it too, so a test that starts the daemon again must remove the log first.
  bool ready() { return read_text(log()).find("state=Ready") != std::string::npos; }
  fs::path data() const { return dir / "data" / "Sorvanta"; }
  fs::path socket() const { return data() / "tavo.sock"; }
  fs::path log() const { return data() / "zirividud.log"; }

  tavo_test::TempDir dir;
  std::map<std::string, std::string> env;
};

TEST_F(DaemonExe, ReachesReadyAndStopsInOrderOnSigterm) {
  auto d = start();
  ASSERT_TRUE(eventually([&] { return ready(); })) << read_text(log()) << read_text(dir / "stderr.txt");
  EXPECT_TRUE(tavo_daemon::probe(socket()));
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link leading to a socket would not pass.
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a socket file needs write permission on it, so 0600 keeps other users out.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::status(log()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(read_text(log()).find("没有配置要索引的目录"), std::string::npos);

  const auto before = std::chrono::steady_clock::now();
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
  // The three texts say that the exit signal was received, that the state is ShuttingDown, and
  // that the daemon has exited. Their order is judged by where they first appear in the log.
  const std::string text = read_text(log());
  const auto signalled = text.find("收到退出信号");
  const auto stopping = text.find("state=ShuttingDown");
  const auto ended = text.find("daemon 已退出");
  EXPECT_TRUE(signalled < stopping && stopping < ended) << text;
}

TEST_F(DaemonExe, ASecondInstanceWaitsThenLeavesEverythingAlone) {
  // The first instance itself leaves the store alone meanwhile: no bookmarks to sync, and a user
  // at the keyboard holds back the idle-time maintenance.
  env["TAVO_BOOKMARKS"] = "0";
  env["TAVO_IDLE_SECS"] = "0";
  auto first = start();
  ASSERT_TRUE(eventually([&] { return ready(); }));
  // The identity of the socket file and the store's modification time are taken before the second
  // start; a second instance that rebound the path or wrote to the store would change one of them.
  const auto socket_id = tavo_daemon::server::file_id(socket());
  const auto db_time = fs::last_write_time(data() / "tavo.db");
  auto second = start();
  // wait gives an empty optional while the process still runs, so false means "not ended yet". An
  // exit status of 0 would be a filled optional and count as true.
  EXPECT_FALSE(second->wait(8s)) << "it waits for the lock";
  EXPECT_EQ(second->wait(30s), 0);
  EXPECT_EQ(tavo_daemon::server::file_id(socket()), socket_id);
  EXPECT_EQ(fs::last_write_time(data() / "tavo.db"), db_time);
  EXPECT_TRUE(tavo_daemon::probe(socket()));
  EXPECT_NE(read_text(log()).find("已有 daemon 在 " + socket().string() + " 上运行，本进程退出"),
            std::string::npos);
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(DaemonExe, AStaleSocketIsReplacedButNothingElse) {
  {
    auto crashed = start();
    ASSERT_TRUE(eventually([&] { return ready(); }));
    // SIGKILL cannot be handled, so the daemon gets no chance to remove its socket file.
    crashed->signal(SIGKILL);
    // Waits until the process is really gone; otherwise the next start could still meet a running
    // instance.
    crashed->wait();
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(socket())));
  // The killed process left state=Ready in this log, and ready() would take it for the new one's.
  fs::remove(log());
  auto again = start();
  ASSERT_TRUE(eventually([&] { return ready(); })) << read_text(dir / "stderr.txt");
  EXPECT_TRUE(tavo_daemon::probe(socket()));
  again->signal(SIGTERM);
  ASSERT_EQ(again->wait(), 0);

  // A user's file at the socket path: untouched, exit 1.
  { std::ofstream(socket()) << "mine"; }
  auto on_file = start();
  EXPECT_EQ(on_file->wait(30s), 1);
  EXPECT_EQ(read_text(socket()), "mine");
  // The error names the step that was refused, deleting a leftover socket, and the path.
  EXPECT_NE(read_text(dir / "stderr.txt").find("sorvanta --daemon：删除残留 socket " + socket().string()),
            std::string::npos);
  fs::remove(socket());

  // A live listener of another program: untouched, exit 1.
  auto listener = tavo_daemon::server::bind(socket());
  ASSERT_TRUE(listener);
  // The listener stays in scope during this run, so its socket is live while the daemon tries to
  // start.
  auto on_listener = start();
  EXPECT_EQ(on_listener->wait(30s), 1);
  EXPECT_TRUE(tavo_ipc::UnixStream::connect(socket())) << "the other listener still answers";
}

TEST_F(DaemonExe, ASocketFileReplacedMeanwhileIsLeftAtTheStop) {
  auto d = start();
  ASSERT_TRUE(eventually([&] { return ready(); }));
  // From here the path names a different file from the one the daemon bound, which the stop must
  // notice before it deletes anything.
  fs::remove(socket());
  { std::ofstream(socket()) << "other"; }
  const auto before = std::chrono::steady_clock::now();
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the stop does not need the socket path";
  EXPECT_EQ(read_text(socket()), "other");
}

TEST_F(DaemonExe, ClientsAndBadInputNeverStopIt) {
  auto d = start();
  ASSERT_TRUE(eventually([&] { return ready(); }));
  std::vector<std::unique_ptr<RawClient>> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(std::make_unique<RawClient>(socket()));
    if (i % 3 == 0) many.back()->send("\x00\x00\x00\x05garbage");
    if (i % 3 == 1) many.back()->send(request(1, rq::Hello{"x", 1}));
  }
  // The 300 connections were open at the same time and are now dropped together, none of them
  // having read an answer.
  many.clear();
  RawClient c(socket());
  // Locate comes before any Hello on this connection and is refused, but the connection stays
  // usable for the requests that follow.
  c.send(request(1, rq::Locate{1}));
  auto denied = c.receive();
  ASSERT_TRUE(tavo_daemon_test::error_of(denied));
  EXPECT_EQ(tavo_daemon_test::error_of(denied)->code, "access_denied");
  // The Hello itself is answered, yet the rights depend on the client name given in it: as
  // tavo-mcp the next three requests are still denied.
  c.send(request(2, rq::Hello{"tavo-mcp", 1}));
  ASSERT_TRUE(c.receive());
  // The conditional needs one common type, so the three requests are wrapped in RequestBody.
  // Comparing the ids shows that the answers belong to their requests and that a denial does not
  // put the stream out of step.
  for (std::uint64_t id : {3, 4, 5}) {
    c.send(request(id, id == 3   ? tavo_ipc::RequestBody(rq::Locate{1})
                       : id == 4 ? tavo_ipc::RequestBody(rq::SetRoots{})
                                 : tavo_ipc::RequestBody(rq::SetSettings{})));
    auto r = c.receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(tavo_daemon_test::error_of(r)->code, "access_denied");
  }
  // A second Hello on the same connection replaces the client name, and with it what the client
  // may ask for.
  c.send(request(6, rq::Hello{"tavo-desktop", 1}));
  ASSERT_TRUE(c.receive());
  c.send(request(7, rq::Locate{1}));
  auto served = c.receive();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->id, 7u);
  // Locate is still expected to fail here, but with a code other than access_denied: the request
  // got past the access check.
  EXPECT_NE(tavo_daemon_test::error_of(served)->code, "access_denied");
  // The other way to stop the daemon, a request instead of a signal, also ends with status 0.
  c.send(request(8, rq::Shutdown{}));
  ASSERT_TRUE(c.receive());
  EXPECT_EQ(d->wait(), 0);
}

TEST_F(DaemonExe, ABrokenConfigurationExitsTwoAndCreatesNothing) {
  // Four files that cannot serve as configuration. A plain open of the FIFO for reading would
  // block for want of a writer, so reaching an exit status proves that it was not waited on. The
  // last file is one valid TOML comment of 1 + 1048576 + 1 bytes, so its size is the sole
  // objection.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"wrong type", [](const fs::path& p) { std::ofstream(p) << "mode = 3\n"; }},
      {"NUL in a path", [](const fs::path& p) { std::ofstream(p) << "db = \"/a\\u0000\"\n"; }},
      {"FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
      {"over 1 MiB", [](const fs::path& p) { std::ofstream(p) << "#" << std::string(1 << 20, 'x') << "\n"; }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const fs::path file = dir / ("c-" + std::to_string(&name - &cases[0].first) + ".toml");
    make(file);
    env["TAVO_CONFIG"] = file.string();
    // Clears the previous case's message, so that the prefix checked below comes from this start.
    fs::remove(dir / "stderr.txt");
    auto d = start();
    // Status 2 sets a configuration error apart from the status 1 given for a socket path that is
    // taken.
    EXPECT_EQ(d->wait(), 2);
    EXPECT_EQ(read_text(dir / "stderr.txt").rfind("sorvanta --daemon：配置错误：", 0), 0u)
        << read_text(dir / "stderr.txt");
    // The configuration has to be judged before the data folder is made.
    EXPECT_FALSE(fs::exists(dir / "data"));
  }
}

}  // namespace
