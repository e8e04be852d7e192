/*
 * Checks who may send which request, what ends a connection, and how the socket file and its lock
 * behave. The first test calls handle() directly on a record without any server thread. The other
 * ServerTest cases run the server through start(), speak to it as RawClient and leave the join to
 * TearDown, unless they stop it themselves. The ServerSocket tests need no server loop and use
 * only bind(), file_id() and instance_lock(). Shortened limits go in through start(), so that
 * closings caused by time-outs or bounds come within the few seconds a test waits.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "server_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace rq = tavo_ipc::request;
using namespace std::chrono_literals;
using tavo_daemon::server::handle;
using tavo_daemon_test::error_of;
using tavo_daemon_test::RawClient;
using tavo_daemon_test::request;
using tavo_daemon_test::ServerTest;

TEST_F(ServerTest, DispatchAnswersControlKindsAndGuardsTrustedOnes) {
  shared = tavo_daemon_test::make_shared_record(dir);
  ASSERT_TRUE(shared);
  auto h = std::make_shared<tavo_daemon_test::RecordingHandler>();
  shared->handler = h;

  // The daemon answers with its own protocol, 1, whatever the client names; 0 and 1 count as
  // compatible and 2 does not.
  for (const auto& [protocol, compatible] :
       std::vector<std::pair<std::uint32_t, bool>>{{0, true}, {1, true}, {2, false}}) {
    auto r = handle(*shared, "", rq::Hello{"x", protocol});
    const auto& ack = std::get<tavo_ipc::response::HelloAck>(std::get<tavo_ipc::ResponseBody>(r));
    EXPECT_EQ(ack, (tavo_ipc::response::HelloAck{"zirividud 1.0.2", 1, compatible}));
  }

  const std::vector<tavo_ipc::RequestBody> guarded = {rq::Locate{7}, rq::SetRoots{{"/x"}}, rq::SetSettings{}};
  for (const auto& body : guarded) {
    // The empty name is a client that never said hello, and "Tavo-Desktop" shows that the
    // comparison is case-sensitive.
    for (const char* client : {"", "tavo-mcp", "probe", "http", "Tavo-Desktop"}) {
      auto r = handle(*shared, client, body);
      ASSERT_TRUE(std::holds_alternative<tavo_ipc::IpcError>(r)) << client;
      EXPECT_EQ(std::get<tavo_ipc::IpcError>(r),
                tavo_ipc::IpcError::make("access_denied", "这个请求只对桌面端开放", false));
    }
    for (const char* client : {"tavo-desktop", "tavo-cli"}) {
      auto r = handle(*shared, client, body);
      EXPECT_TRUE(std::holds_alternative<tavo_ipc::ResponseBody>(r)) << client;
    }
  }
  // Three bodies from two trusted clients make 6; the 15 refused calls (three bodies, five names)
  // must not have been recorded.
  EXPECT_EQ(h->seen.size(), 6u);
  EXPECT_FALSE(shared->restart.load()) << "a refused rewrite changes nothing";

  // An untrusted client may search, but the handler is told so: the recorded flag is false.
  handle(*shared, "tavo-mcp", rq::Search{"q", {}, 5});
  EXPECT_EQ(h->seen.back(),
            (std::pair<std::size_t, bool>{tavo_ipc::RequestBody(rq::Search{}).index(), false}));

  handle(*shared, "", rq::Pause{});
  EXPECT_TRUE(shared->paused.load());
  handle(*shared, "", rq::Resume{});
  EXPECT_FALSE(shared->paused.load());
  handle(*shared, "", rq::Reindex{std::nullopt});
  EXPECT_TRUE(shared->reindex.load());
  handle(*shared, "", rq::Warm{});  // no embedder: nothing starts
  EXPECT_FALSE(shared->shutdown.load());
  auto stop = handle(*shared, "", rq::Shutdown{});
  EXPECT_TRUE(std::holds_alternative<tavo_ipc::ResponseBody>(stop));
  EXPECT_TRUE(shared->shutdown.load());
  // The six guarded requests plus the one search; hello, pause, resume, reindex, warm and shutdown
  // add nothing.
  EXPECT_EQ(h->seen.size(), 7u) << "control kinds never reach the handlers";

  shared->handler = tavo_daemon::server::unavailable_handler();
  // Sent under a trusted name so that the request passes the guard and the error comes from the
  // handler.
  auto missing = handle(*shared, "tavo-desktop", rq::Locate{1});
  EXPECT_EQ(std::get<tavo_ipc::IpcError>(missing),
            tavo_ipc::IpcError::make("internal", "daemon 暂不支持请求 locate", false));
}

TEST_F(ServerTest, TrustFollowsTheLastHelloOfTheConnection) {
  start();
  RawClient c(socket());
  ASSERT_TRUE(c.connected());
  const auto denied = [](const std::optional<tavo_ipc::Response>& r) {
    const auto* e = error_of(r);
    return e && e->code == "access_denied";
  };
  // No hello has been sent yet, so the connection starts out untrusted.
  c.send(request(1, rq::Locate{1}));
  EXPECT_TRUE(denied(c.receive()));
  c.send(request(2, rq::Hello{"tavo-mcp", 1}));
  ASSERT_TRUE(c.receive());
  c.send(request(3, rq::SetSettings{}));
  EXPECT_TRUE(denied(c.receive()));
  // A second hello on the same connection replaces the first name, and the trust with it.
  c.send(request(4, rq::Hello{"tavo-desktop", 1}));
  ASSERT_TRUE(c.receive());
  for (std::uint64_t id : {5, 6, 7}) {
    c.send(request(id, id == 5   ? tavo_ipc::RequestBody(rq::Locate{1})
                       : id == 6 ? tavo_ipc::RequestBody(rq::SetRoots{})
                                 : tavo_ipc::RequestBody(rq::SetSettings{})));
    auto r = c.receive();
    // denied() is also false when there is no response, so its presence is asserted first.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    EXPECT_FALSE(denied(r));
  }
}

TEST_F(ServerTest, BadInputClosesOnlyThatConnection) {
  tavo_daemon::server::ServerLimits limits;
  limits.read_timeout = 50ms;
  // The last two inputs simply fall silent, so their connections can end only by this limit; 300
  // ms fits well within the 3 s allowed below.
  limits.stall_limit = 300ms;
  start(limits);
  // The first three are whole frames with an unusable body: not JSON, an unknown type, no body.
  // The raw lengths are built with an explicit size because a NUL byte would otherwise end the
  // literal; the last one would be empty.
  const std::vector<std::string> bad = {
      tavo_daemon_test::frame("garbage"),
      tavo_daemon_test::frame(R"({"id":1,"body":{"type":"explode"}})"),
      tavo_daemon_test::frame(R"({"id":1})"),
      std::string("\x7f\xff\xff\xff", 4),              // beyond the frame limit
      std::string("\x01\x00\x00\x00", 4) + "{\"id\"",  // 16 MiB announced, then silence
      std::string("\x00\x00", 2),                      // half a length, then silence
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    RawClient c(socket());
    c.send(bad[i]);
    EXPECT_TRUE(c.closed_within(3s));
  }
  RawClient fine(socket());
  fine.send(request(9, rq::Hello{"probe", 1}));
  auto r = fine.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 9u);
}

TEST_F(ServerTest, UnfinishedFramesShareOneMemoryBound) {
  tavo_daemon::server::ServerLimits limits;
  limits.buffered_bytes = 1536 * 1024;
  start(limits);
  // 15 MiB is below the 16 MiB frame limit, so the announced length alone is no reason to refuse.
  const std::string header("\x00\xf0\x00\x00", 4);  // 15 MiB announced
  const std::string part(700 * 1024, ' ');
  RawClient a(socket()), b(socket());
  a.send(header + part);
  // Also serves as a wait: the server gets 300 ms to take in the first part, and `a` stays open
  // with its unfinished frame while `b` sends.
  EXPECT_FALSE(a.closed_within(300ms)) << "within the bound";
  b.send(header + part);
  EXPECT_TRUE(b.closed_within(3s)) << "past the bound";
  RawClient fine(socket());
  fine.send(request(1, rq::Status{}));
  EXPECT_TRUE(fine.receive());
}

TEST_F(ServerTest, AnAnswerTooLargeForAFrameBecomesAnError) {
  start();
  // Set after start() but before any request is sent, so no handler call can be reading it at the
  // same time.
  handler->answer = [](const tavo_ipc::RequestBody&) -> tavo_ipc::ResponseResult {
    tavo_ipc::response::Search s;
    s.hits.resize(1);
    // The snippet alone fills a whole frame, so the JSON around it is certain to push the answer
    // over the limit.
    s.hits[0].snippet = std::string(tavo_ipc::MAX_FRAME, 'x');
    return tavo_ipc::ResponseBody(std::move(s));
  };
  RawClient c(socket());
  c.send(request(4, rq::Search{"q", {}, 1}));
  auto r = c.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 4u);
  const auto* e = error_of(r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "internal");
  EXPECT_TRUE(e->message.starts_with("帧长度 ")) << e->message;
  EXPECT_TRUE(e->message.ends_with(" 超过上限 16777216")) << e->message;
  c.send(request(5, rq::Hello{"x", 1}));
  EXPECT_TRUE(c.receive()) << "the connection goes on";
}

TEST_F(ServerTest, ConnectionsAreCapped) {
  tavo_daemon::server::ServerLimits limits;
  limits.max_connections = 4;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(socket()));
    held.back()->send(request(1, rq::Hello{"x", 1}));
    // Waiting for the answer proves that this connection has been taken up before the next one
    // opens; otherwise the fifth might not be the one over the cap.
    ASSERT_TRUE(held.back()->receive());
  }
  RawClient extra(socket());
  EXPECT_TRUE(extra.closed_within(3s));
  // Destroying the client closes its socket and frees one of the four places, though the server
  // may need a moment to see it, hence the repeated attempts.
  held.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {  // the closed one is noticed
    RawClient next(socket());
    next.send(request(1, rq::Hello{"x", 1}));
    served = next.receive(1s).has_value();
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerTest, AnotherUsersPeerIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another uid";
  start();
  // Widened by the test only, so that the other user can reach the socket at all.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(socket().c_str(), 0777);
  // Claims a trusted name, so that only the uid can be the reason for silence. Built before the
  // fork and sent unchanged by both processes.
  const std::string hello = request(1, rq::Hello{"tavo-desktop", 1});
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the root uid is given up, the process may no longer change its
    // gid. The child leaves by _exit so that it never runs the fixture's teardown, whose server
    // thread exists only in the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    RawClient c(socket());
    if (!c.connected()) ::_exit(4);
    c.send(hello);
    ::_exit(c.receive(3s) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 3: no setuid, 4: no connect";
  RawClient own(socket());
  own.send(hello);
  EXPECT_TRUE(own.receive());
}

TEST_F(ServerTest, ShutdownEndsIdleConnectionsAndTheLoop) {
  tavo_daemon::server::ServerLimits limits;
  limits.read_timeout = 100ms;
  start(limits);
  RawClient idle(socket());
  idle.send(request(1, rq::Hello{"x", 1}));
  // The answer shows that the connection is being served; from here on it stays silent while
  // another one asks for the shutdown.
  ASSERT_TRUE(idle.receive());
  RawClient asks(socket());
  asks.send(request(1, rq::Shutdown{}));
  ASSERT_TRUE(asks.receive());
  EXPECT_TRUE(idle.closed_within(2s));
  // Joins the serving thread, so the test can finish only after the loop has ended.
  stop();
}

TEST(ServerSocket, BindReplacesOnlyADeadSocket) {
  tavo_test::TempDir dir;
  const fs::path sock = dir / "s.sock";
  {
    auto first = tavo_daemon::server::bind(sock);
    ASSERT_TRUE(first);
    // Exactly mode 0600: no access for group or others.
    EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto live = tavo_daemon::server::bind(sock);
    ASSERT_FALSE(live) << "a live listener stays";
    EXPECT_EQ(live.error().message(), "删除残留 socket " + sock.string());
  }
  auto id = tavo_daemon::server::file_id(sock);
  ASSERT_TRUE(id) << "a closed listener leaves its file";
  // `first` went out of scope with the block, so the file is now a socket nobody listens on, and
  // this bind may replace it.
  auto again = tavo_daemon::server::bind(sock);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_TRUE(tavo_ipc::UnixStream::connect(sock)) << "the new listener answers";

  const fs::path file = dir / "file";
  std::ofstream(file) << "mine";
  auto on_file = tavo_daemon::server::bind(file);
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().message(), "删除残留 socket " + file.string());
  // Still the four bytes of "mine": a regular file at the path is refused and not removed.
  EXPECT_EQ(fs::file_size(file), 4u);
  // The link's target does not exist, so a check that followed links would find nothing in the
  // way; the link itself must be refused and kept.
  fs::create_symlink(dir / "nowhere", dir / "link");
  EXPECT_FALSE(tavo_daemon::server::bind(dir / "link"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST(ServerSocket, InstanceLockIsExclusiveAndStays) {
  tavo_test::TempDir dir;
  const fs::path sock = dir / "s.sock";
  auto first = tavo_daemon::server::instance_lock(sock, 0ms);
  ASSERT_TRUE(first);
  const auto start = std::chrono::steady_clock::now();
  // Both locks are asked for in one process, so the lock has to exclude a second holder there too,
  // not only another process.
  auto second = tavo_daemon::server::instance_lock(sock, 200ms);
  ASSERT_FALSE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(second.error().kind(), tavo_daemon::Error::Kind::AlreadyRunning);
  EXPECT_EQ(second.error().message(), "已有 daemon 在 " + sock.string() + " 上运行");
  // Releases the lock but leaves its file, so the file's existence alone does not mean that a
  // daemon runs.
  first->reset();
  EXPECT_TRUE(fs::exists(dir / "s.sock.lock"));
  EXPECT_TRUE(tavo_daemon::server::instance_lock(sock, 0ms));
  // A missing folder is reported as a failure to open the lock file, whose name is the socket's
  // plus ".lock", and not as a running daemon.
  auto no_folder = tavo_daemon::server::instance_lock(dir / "none" / "s.sock", 0ms);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "打开锁文件 " + (dir / "none" / "s.sock.lock").string());
}

}  // namespace
