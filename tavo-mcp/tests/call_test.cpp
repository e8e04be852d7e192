// Tool calls against a scripted service on a socket: the request sent, the rendered result,
// the service's errors and the reconnect rule.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "support.hpp"
#include "tavo_mcp/render.hpp"
#include "tavo_mcp/server.hpp"
#include "tavo_mcp/tools.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

using tavo_mcp::Json;
using tavo_mcp_test::FakeService;
namespace rq = tavo_ipc::request;
namespace response = tavo_ipc::response;

// The log lines written while it lives.
class LogCapture {
 public:
  // The sink keeps a reference to `out_`, which is why the stream is declared before it: it is
  // built first and destroyed last.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Each line is the logger's name, then the message, without a time that would vary between
    // runs.
    sink_->set_pattern("%n %v");
    // The replaced sink is kept so that the destructor can put it back.
    previous_ = tavo_platform::log::set_sink(sink_);
    tavo_platform::log::set_target_level("tavo_mcp", tavo_platform::log::Level::debug);
  }
  // Puts the old sink back while `out_` still exists; otherwise later log lines from this process
  // would be written to a destroyed stream.
  ~LogCapture() {
    tavo_platform::log::set_sink(previous_);
    tavo_platform::log::reset_target_levels();
  }
  std::string text() { return out_.str(); }
  // Counts places where `needle` starts. The search resumes one character further on, so
  // overlapping matches count too: "aa" occurs twice in "aaa".
  std::size_t count(const std::string& needle) {
    const std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::sinks::sink> previous_;
};

class CallTest : public ::testing::Test {
 protected:
  // Socket and database lie in the test's own folder, so tests do not meet each other's service or
  // one that is already running.
  tavo_daemon::config::Config config() {
    tavo_daemon::config::Config c;
    c.socket = dir_ / "tavo.sock";
    c.db = dir_ / "tavo.db";
    return c;
  }
  // A server that never starts a service by itself (the executable does not exist).
  tavo_mcp::Server server(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return tavo_mcp::Server(config(), tavo_mcp::Options{limit, dir_ / "no-such-executable"});
  }

  // A fixture member, so it outlives the servers and fake services that are locals of the test
  // bodies and use paths inside it.
  tavo_test::TempDir dir_;
};

// One fixed hit, used both for the scripted reply and for the expected rendering, so the two can
// differ only through the code under test.
tavo_ipc::Hit a_hit() {
  tavo_ipc::Hit h;
  h.item_id = 11;
  h.title = "报告.md";
  h.uris = {"file:///r/报告.md"};
  h.kind = "md";
  h.source = "fs";
  h.modified_at = 1700000000;
  return h;
}

TEST_F(CallTest, OneRequestPerCallAndTheRenderedReply) {
  // The handler scripts the service: a search gets the fixed hit, and other requests get the stock
  // answer.
  FakeService service(dir_ / "tavo.sock", [](const tavo_ipc::Request& r) -> FakeService::Step {
    if (std::holds_alternative<rq::Search>(r.body))
      return FakeService::answer(r.id, response::Search{{a_hit()}, tavo_ipc::IndexStatus::Ready});
    return tavo_mcp_test::answer_ok(r);
  });
  auto s = server();
  const Json result =
      s.call_tool("search", Json::parse(R"({"query":"报告","limit":0,"filters":{"kinds":["MD"]}})"));
  // The expectation comes from the same response through `render`, so this test covers the
  // wrapping of a result and not the rendering itself.
  const Json expected = tavo_mcp::render(response::Search{{a_hit()}, tavo_ipc::IndexStatus::Ready});
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"], expected);
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  // The result carries the same JSON twice, as structured content and as its dumped text.
  EXPECT_EQ(result["content"][0]["text"], expected.dump());
  EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);

  // Any reply kind is rendered, whatever was asked.
  EXPECT_EQ(s.call_tool("status", Json::array())["structuredContent"], Json({{"type", "ok"}}));
  EXPECT_EQ(s.call_tool("duplicates", Json::object())["isError"], false);

  // What the service should have received: the limit 0 has become 1 and the kind "MD" has become
  // "md".
  rq::Search sent;
  sent.query = "报告";
  sent.limit = 1;
  sent.filters.kinds = {"md"};
  // The hello is not listed among the requests; it shows up in `clients()` instead. Three calls
  // over one connection prove that the server keeps it open between calls.
  EXPECT_EQ(service.requests(),
            (std::vector<tavo_ipc::RequestBody>{sent, rq::Status{}, rq::FileDuplicates{0, 20}}));
  EXPECT_EQ(service.connections(), 1u);
  EXPECT_EQ(service.clients(), std::vector<std::string>{"tavo-mcp"});
}

// The service is up and would answer, so zero connections shows that arguments are checked before
// a connection is opened.
TEST_F(CallTest, BadArgumentsNeverConnect) {
  FakeService service(dir_ / "tavo.sock", tavo_mcp_test::answer_ok);
  auto s = server();
  const Json result = s.call_tool("read", Json::parse(R"({"item_id":1,"level":"section","section":-1})"));
  EXPECT_EQ(result,
            tavo_mcp::tool_error("invalid_request", "level=section 需要 section 参数（outline 里的 index）"));
  EXPECT_FALSE(result.contains("structuredContent"));
  EXPECT_EQ(service.connections(), 0u);
}

// An error reply is still a proper answer on a working connection. Dropping the connection here
// would show up as a second one after the next call.
TEST_F(CallTest, ServiceErrorsKeepTheConnection) {
  FakeService service(dir_ / "tavo.sock", [](const tavo_ipc::Request& r) -> FakeService::Step {
    if (const auto* read = std::get_if<rq::Read>(&r.body))
      return FakeService::error(
          r.id, tavo_ipc::IpcError::make(
                    "not_found", "section " + std::to_string(read->section.value_or(0)) + " 不存在", false));
    return tavo_mcp_test::answer_ok(r);
  });
  auto s = server();
  // The error text repeats the section that arrived: 2^32 was saturated to 4294967295 before it
  // was sent.
  EXPECT_EQ(s.call_tool("read", Json::parse(R"({"item_id":3,"level":"section","section":4294967296})")),
            tavo_mcp::tool_error("not_found", "section 4294967295 不存在"));
  EXPECT_TRUE(s.connected());
  EXPECT_EQ(s.call_tool("status", {})["isError"], false);
  EXPECT_EQ(service.connections(), 1u);
}

// The first call opens a connection, which the service then closes. The next call finds it dead,
// opens another and sends its request there. Two recorded requests for two calls show that the
// retry did not deliver the request twice.
TEST_F(CallTest, AClosedConnectionIsReplacedOnce) {
  FakeService service(dir_ / "tavo.sock", tavo_mcp_test::answer_ok);
  LogCapture log;
  auto s = server();
  EXPECT_EQ(s.call_tool("status", {})["isError"], false);
  service.drop_connections();
  const Json again = s.call_tool("status", {});
  EXPECT_EQ(again["isError"], false) << again;
  EXPECT_EQ(service.connections(), 2u);
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(log.count("daemon 连接断开，重连"), 1u);
}

TEST_F(CallTest, ASilentServiceEndsTheCallWithinTheLimit) {
  // Declared before the service because the handler refers to it; it must outlive the service. The
  // test changes it while the service is running, hence the atomic.
  std::atomic<bool> silent{true};
  FakeService service(dir_ / "tavo.sock", [&](const tavo_ipc::Request& r) -> FakeService::Step {
    // An empty step lets the handshake go through, so the silence starts with the first real
    // request.
    if (std::holds_alternative<rq::Hello>(r.body)) return {};
    if (silent) return {FakeService::Action::Silent, {}};
    return tavo_mcp_test::answer_ok(r);
  });
  LogCapture log;
  auto s = server(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  const Json result = s.call_tool("status", {});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, tavo_mcp::tool_error("internal", "daemon 300 毫秒内没有回复"));
  // A loose bound that leaves room for slow machines. A second wait of 300 ms would still fit in
  // it, so the request count below is what rules out a resend.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(s.connected());
  // No second send: it would only wait again.
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(log.count("重连"), 0u);
  // The timed-out connection was dropped, so a late reply cannot be taken for the answer to this
  // call; a new one is opened.
  silent = false;
  EXPECT_EQ(s.call_tool("status", {})["isError"], false);
  EXPECT_EQ(service.connections(), 2u);
}

// Here the hello itself gets no answer. Running out of time is treated as the end of the call: no
// second connection, and no attempt to start a service as there would be after a refused
// connection.
TEST_F(CallTest, ASilentHandshakeIsFinalToo) {
  FakeService service(dir_ / "tavo.sock", [](const tavo_ipc::Request&) -> FakeService::Step {
    return {FakeService::Action::Silent, {}};
  });
  LogCapture log;
  auto s = server(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.call_tool("status", {}), tavo_mcp::tool_error("internal", "daemon 200 毫秒内没有回复"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(service.connections(), 1u);
  EXPECT_EQ(log.count("拉起 daemon 失败"), 0u);
}

TEST_F(CallTest, AMismatchedReplyDropsTheConnection) {
  std::atomic<int> answered{0};
  FakeService service(dir_ / "tavo.sock", [&](const tavo_ipc::Request& r) -> FakeService::Step {
    if (std::holds_alternative<rq::Hello>(r.body)) return {};
    // The first answer carries a foreign id.
    return FakeService::answer(answered++ == 0 ? r.id + 100 : r.id, response::Ok{});
  });
  auto s = server();
  EXPECT_EQ(s.call_tool("status", {}), tavo_mcp::tool_error("internal", "回复与请求不对应"));
  // After a foreign id, the replies on that connection can no longer be matched to requests, so it
  // is given up and the next call opens a second one.
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.call_tool("status", {})["isError"], false);
  EXPECT_EQ(service.connections(), 2u);
}

// Nothing listens on the socket and the executable to start does not exist. The call makes four
// connection attempts and two start attempts, then reports the failure as a tool error instead of
// throwing.
TEST_F(CallTest, NoServiceAndNoStartGivesTheConnectionError) {
  LogCapture log;
  auto s = server();
  const Json result = s.call_tool("status", {});
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"].get<std::string>().rfind("internal: 连接 daemon 失败：", 0), 0u)
      << result;
  EXPECT_EQ(log.count("连接 daemon 未成功"), 4u);
  EXPECT_EQ(log.count("拉起 daemon 失败"), 2u);
}

}  // namespace
