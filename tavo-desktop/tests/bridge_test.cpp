// The service bridge: error mappings, time limits, and start and restart with the real service.
#include "tavo_desktop/bridge.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "support.hpp"
#include "tavo_daemon/launch.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace tavo_desktop;
using namespace tavo_desktop_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Keeps the database and socket inside the test's own folder, so a service the user is running
// isn't touched.
App app_at(const std::filesystem::path& dir) {
  tavo_daemon::config::Config c;
  c.db = dir / "tavo.db";
  c.socket = dir / "tavo.sock";
  return App(std::move(c));
}

}  // namespace

// Connection and frame failures share the code daemon_unavailable, protocol failures become
// internal, and an error sent by the service keeps its own code and message.
TEST(BridgeMapping, ClientErrorsBecomeCommandErrors) {
  using tavo_ipc::ClientError;
  using tavo_ipc::FrameError;
  struct Case {
    ClientError error;
    CmdError want;
  };
  const std::vector<Case> cases = {
      {ClientError::Connect{FrameError::Io::from_errno(ENOENT)},
       CmdError("daemon_unavailable", "No such file or directory (os error 2)")},
      {ClientError(FrameError(FrameError::Io::eof())),
       CmdError("daemon_unavailable", "io: failed to fill whole buffer")},
      {ClientError(FrameError(FrameError::TooLarge{20000000, false})),
       CmdError("daemon_unavailable", "帧长度 20000000 超过上限 16777216")},
      {ClientError::Remote{tavo_ipc::IpcError::make("not_ready", "daemon 正在启动", true)},
       CmdError("not_ready", "daemon 正在启动")},
      {ClientError::Incompatible{"zirividud 9", 9},
       CmdError("internal", "协议不兼容：daemon zirividud 9 使用协议 9")},
      {ClientError::Mismatch{}, CmdError("internal", "回复与请求不对应")},
  };
  for (const auto& c : cases) EXPECT_EQ(to_cmd_error(c.error), c.want);
}

// A daemon that exited keeps its own code and text. Any other error becomes daemon_unavailable,
// with the context placed before the cause.
TEST(BridgeMapping, StartErrors) {
  EXPECT_EQ(start_error(tavo_daemon::Error::daemon_exited("bind: Address in use · bye")),
            CmdError("daemon_exited", "bind: Address in use · bye"));
  auto chained =
      tavo_daemon::Error("No such file or directory (os error 2)").context("启动 daemon（/x --daemon）");
  EXPECT_EQ(
      start_error(chained),
      CmdError("daemon_unavailable", "启动 daemon（/x --daemon）: No such file or directory (os error 2)"));
}

// The dispatcher refers to app, host and opener, so it is declared after them: members are built
// in order and destroyed in reverse. No service listens on the socket until a test creates a
// FakeService there.
class BridgeTest : public ::testing::Test {
 protected:
  tavo_test::TempDir dir;
  App app = app_at(dir.path());
  RecordingHost host;
  RecordingOpener opener;
  Dispatcher dispatcher{app, host, opener, 4, 16};
};

// Two calls, one answered with Ok and one with an error, must arrive as two separate connections,
// so the bridge doesn't keep one open between requests.
TEST_F(BridgeTest, ForwardsOneRequestPerConnectionAndPassesTheAnswer) {
  FakeService service(dir.path() / "tavo.sock");
  service.answer = [](const tavo_ipc::RequestBody& b) -> tavo_ipc::ResponseResult {
    if (std::holds_alternative<tavo_ipc::request::Search>(b))
      return tavo_ipc::IpcError::make("not_ready", "daemon 正在启动", true);
    return tavo_ipc::response::Ok{};
  };
  Answer ok = call(dispatcher, "rpc", json{{"body", {{"type", "pause"}}}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, R"({"type":"ok"})");
  Answer refused = call(dispatcher, "rpc",
                        json::parse(R"({"body":{"type":"search","query":"x","filters":{},"limit":5}})"));
  EXPECT_FALSE(refused.ok);
  // The page receives code and message only; the third argument given to IpcError::make doesn't
  // appear in the answer.
  EXPECT_EQ(refused.value, R"({"code":"not_ready","message":"daemon 正在启动"})");
  EXPECT_EQ(service.connections.load(), 2);
}

// The connection count of 0 proves that the refusal comes from the desktop side and not from the
// service.
TEST_F(BridgeTest, ShutdownAndReindexAreRefusedWithoutConnecting) {
  FakeService service(dir.path() / "tavo.sock");
  for (const char* body : {R"({"type":"shutdown"})", R"({"type":"reindex","item_id":null})"}) {
    Answer a = call(dispatcher, "rpc", json{{"body", json::parse(body)}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, R"({"code":"access_denied","message":"桌面端不能关闭 daemon 或重建索引"})");
  }
  EXPECT_EQ(service.connections.load(), 0);
}

// With no FakeService the socket file doesn't exist, so connecting fails with ENOENT and its
// system text reaches the page.
TEST_F(BridgeTest, NoServiceIsUnavailableWithTheSystemText) {
  Answer a = call(dispatcher, "rpc", json{{"body", {{"type", "status"}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, R"x({"code":"daemon_unavailable","message":"No such file or directory (os error 2)"})x");
}

TEST_F(BridgeTest, SilentServiceTimesOut) {
  FakeService service(dir.path() / "tavo.sock");
  // The first limit covers connecting and the hello, the second the wait for an answer. They
  // differ so that the 0.3 or 0.4 in the message tells which one ran out.
  dispatcher.set_bridge_limits(300ms, 400ms);
  service.stall_hello = true;
  Answer hello = call(dispatcher, "rpc", json{{"body", {{"type", "status"}}}});
  EXPECT_EQ(hello.value, R"({"code":"daemon_unavailable","message":"连接 daemon 超时（0.3 秒）"})");
  // The hello must succeed now, or the first limit would end this call too and the second would
  // never be tested.
  service.stall_hello = false;
  service.stall_request = true;
  Answer answer = call(dispatcher, "rpc", json{{"body", {{"type", "status"}}}});
  EXPECT_EQ(answer.value, R"({"code":"daemon_unavailable","message":"daemon 0.4 秒内没有回复"})");
}

TEST_F(BridgeTest, OversizedBodyFailsWithoutReachingTheService) {
  FakeService service(dir.path() / "tavo.sock");
  // The query alone is 20 MiB, or 20971520 bytes, above the frame limit of 16777216.
  json body = {{"type", "search"},
               {"query", std::string(20 * 1024 * 1024, 'a')},
               {"filters", json::object()},
               {"limit", 5}};
  Answer a = call(dispatcher, "rpc", json{{"body", body}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(json::parse(a.value)["code"], "daemon_unavailable");
  EXPECT_NE(a.value.find("超过上限 16777216"), std::string::npos);
  // Looks at the requests the service saw rather than at connections, so the bridge is free to
  // connect before it finds the body too large.
  EXPECT_TRUE(service.seen().empty());
}

TEST_F(BridgeTest, UnexpectedLocateAnswerIsInternal) {
  FakeService service(dir.path() / "tavo.sock");
  // The service's default answer isn't a Located reply, so this ends in the same error text that
  // located_uri gives.
  Answer a = call(dispatcher, "open_item", json{{"itemId", 3}, {"reveal", false}});
  EXPECT_EQ(a.value, R"({"code":"internal","message":"意外的响应"})");
  service.answer = [](const tavo_ipc::RequestBody&) -> tavo_ipc::ResponseResult {
    return tavo_ipc::IpcError::make("not_found", "没有这个条目", false);
  };
  Answer gone = call(dispatcher, "quick_look", json{{"itemId", 3}});
  EXPECT_EQ(gone.value, R"({"code":"not_found","message":"没有这个条目"})");
  // Neither failure may have a visible effect: nothing was opened and nothing was asked of the
  // host.
  EXPECT_TRUE(opener.snapshot().empty());
  EXPECT_TRUE(host.snapshot().empty());
}

// The real executable as the service, in a folder of its own.
class RealServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the settings inherited from the developer's shell first. TAVO_HTTP isn't set again
    // below, so it stays unset for the service.
    for (const char* v : {"TAVO_CONFIG", "TAVO_ROOTS", "TAVO_DB", "TAVO_SOCKET", "TAVO_BOOKMARKS",
                          "TAVO_EMBEDDER", "TAVO_HTTP"})
      env.unset(v);
    env.set("TAVO_CONFIG", (dir.path() / "config.toml").string());
    env.set("TAVO_DB", (dir.path() / "tavo.db").string());
    env.set("TAVO_SOCKET", (dir.path() / "tavo.sock").string());
    env.set("TAVO_ROOTS", (dir.path() / "roots").string());
    env.set("TAVO_BOOKMARKS", "0");
    env.set("TAVO_EMBEDDER", "test");
    std::filesystem::create_directories(dir.path() / "roots");
    // Loaded only after the variables are set, which is why app is an optional and not built with
    // the fixture.
    auto config = tavo_daemon::config::Config::load();
    // A fatal failure here keeps the test body from running, so the tests may dereference app
    // without checking it.
    ASSERT_TRUE(config) << config.error().full();
    socket = config->socket;
    app.emplace(std::move(*config));
  }
  // Runs before the fixture's members are destroyed, so the service is asked to stop while its
  // folder still exists.
  void TearDown() override {
    // Whatever the test started stops here.
    if (tavo_daemon::probe(socket, 1000ms)) {
      // Talks to the service directly, because the dispatcher's "rpc" refuses a shutdown request.
      auto c = tavo_ipc::Client::connect(socket, "tavo-cli");
      if (c) (void)c->request(tavo_ipc::request::Shutdown{});
      // Stops waiting as soon as the probe fails. The pauses add up to 10 seconds at most, plus
      // the time the probes take.
      for (int i = 0; i < 100 && tavo_daemon::probe(socket, 200ms); ++i) std::this_thread::sleep_for(100ms);
    }
  }
  tavo_test::TempDir dir;
  EnvGuard env;
  std::filesystem::path socket;
  std::optional<App> app;
  RecordingHost host;
  RecordingOpener opener;
};

TEST_F(RealServiceTest, StartThenRestartBringsUpAnswersFromANewService) {
  Dispatcher d(*app, host, opener, 2, 8);
  d.set_executable(TAVO_SORVANTA_EXE);
  // Makes sure nothing answers yet; otherwise the start below could succeed without starting
  // anything.
  ASSERT_FALSE(tavo_daemon::probe(socket, 200ms));
  Answer started = call(d, "start_daemon", json::object());
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value, "null");
  EXPECT_TRUE(tavo_daemon::probe(socket, 1000ms));
  // Already running: answered at once.
  EXPECT_EQ(call(d, "start_daemon", json::object()).value, "null");

  Answer restarted = call(d, "restart_daemon", json::object());
  ASSERT_TRUE(restarted.ok) << restarted.value;
  EXPECT_TRUE(tavo_daemon::probe(socket, 1000ms));
}

// With nothing to stop, a restart must act as a plain start and not report the missing service as
// an error.
TEST_F(RealServiceTest, RestartWithoutAServiceStartsOne) {
  Dispatcher d(*app, host, opener, 2, 8);
  d.set_executable(TAVO_SORVANTA_EXE);
  Answer restarted = call(d, "restart_daemon", json::object());
  ASSERT_TRUE(restarted.ok) << restarted.value;
  EXPECT_TRUE(tavo_daemon::probe(socket, 1000ms));
}

// The executable path doesn't exist, yet the expected error is about stopping: the restart has to
// give up on the old service before it tries to start a new one.
TEST(RestartLimit, AServiceThatDoesNotStopIsAnError) {
  tavo_test::TempDir dir;
  FakeService service(dir.path() / "tavo.sock");  // ignores "shutdown"
  tavo_daemon::config::Config c;
  c.db = dir.path() / "tavo.db";
  c.socket = dir.path() / "tavo.sock";
  RestartLimits limits;
  // Shortened to keep the test quick; the value shows up as 0.5 in the message.
  limits.stop = 500ms;
  auto r = restart_daemon_blocking(c, "/nonexistent/sorvanta", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "daemon 0.5 秒内没有退出");
}
