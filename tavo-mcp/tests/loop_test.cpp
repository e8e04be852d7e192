// The message loop of the real executable, line by line.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.hpp"
#include "tavo_mcp/server.hpp"
#include "tavo_mcp/tools.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

using tavo_mcp::Json;
using tavo_mcp_test::Child;
using tavo_mcp_test::FakeService;

// Each test runs the executable with `--mcp` as a child process and talks to it through its
// standard streams. The environment keeps its files in the test's folder, and a fake service may
// wait on the socket.
class LoopTest : public ::testing::Test {
 protected:
  // `emplace` leaves an existing key alone, so a value given by the test wins over the default
  // here.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("TAVO_SOCKET", (dir_ / "tavo.sock").string());
    extra.emplace("TAVO_DB", (dir_ / "tavo.db").string());
    extra.emplace("TAVO_CONFIG", (dir_ / "config.toml").string());
    extra.emplace("XDG_DATA_HOME", (dir_ / "data").string());
    return extra;
  }
  // Standard error goes to a file, which keeps log lines out of the replies and lets tests read
  // them afterwards.
  std::unique_ptr<Child> start(std::map<std::string, std::string> extra = {}) {
    return std::make_unique<Child>(std::vector<std::string>{TAVO_SORVANTA_EXE, "--mcp"},
                                   env(std::move(extra)), dir_ / "stderr.log");
  }

  tavo_test::TempDir dir_;
};

// The instructions are inserted as they are, without JSON escaping, so they must not contain
// quotation marks, backslashes or line breaks. They also stand before the version, so the word
// "VERSION" in them would be replaced in its place.
const std::string kInitialize =
    R"({"capabilities":{"tools":{"listChanged":false}},"instructions":")" +
    std::string(tavo_mcp::instructions()) +
    R"(","protocolVersion":"VERSION","serverInfo":{"name":"sorvanta","version":"1.0.2"}})";

// `id` is JSON text: a number can be given as it is, but a string would need its own quotation
// marks. The 7 is the length of "VERSION".
std::string initialize_reply(const std::string& id, const std::string& version) {
  std::string result = kInitialize;
  result.replace(result.find("VERSION"), 7, version);
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}

TEST_F(LoopTest, RawLines) {
  // A service that answers nothing keeps the warm-up threads quiet and the calls fast.
  FakeService service(dir_ / "tavo.sock", tavo_mcp_test::answer_ok);
  // Each line is paired with its exact reply, or with nothing when silence is expected. A request
  // without an id gets no reply, even when its method is invalid, while an id of null is still an
  // id and is answered. Arrays and bare numbers are passed over. The `jsonrpc` member is not
  // checked, and an unknown or malformed protocol version is answered with 2025-06-18.
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"\xe3\x80\x80", std::nullopt},  // an ideographic space is white space too
      {"[1,2]", std::nullopt},
      {"5", std::nullopt},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":5})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"id":[1],"params":{}})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":[1],"jsonrpc":"2.0"})"},
      {R"({"method":5})", std::nullopt},
      {R"({"method":"tools/list"})", std::nullopt},
      {R"({"method":"initialize","params":{}})", std::nullopt},
      {R"({"id":2,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"ping","jsonrpc":"1.0"})", R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {"{\"id\":4,\"method\":\"ping\"}\r", R"({"id":4,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":5,"method":"prompts/list"})", R"({"id":5,"jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"id":6,"method":"resources/list"})", R"({"id":6,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"id":7,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       initialize_reply("7", "2024-11-05")},
      {R"({"id":8,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       initialize_reply("8", "2025-03-26")},
      {R"({"id":9,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       initialize_reply("9", "2025-06-18")},
      {R"({"id":10,"method":"initialize","params":{"protocolVersion":20241105}})",
       initialize_reply("10", "2025-06-18")},
      {R"({"id":11,"method":"initialize"})", initialize_reply("11", "2025-06-18")},
      {R"({"id":12,"method":"tools/call"})",
       R"({"id":12,"jsonrpc":"2.0","result":{"content":[{"text":"invalid_request: 未知工具 ","type":"text"}],"isError":true}})"},
      {R"({"id":13,"method":"tools/call","params":{"name":"read","arguments":{"item_id":1,"level":"Section"}}})",
       R"({"id":13,"jsonrpc":"2.0","result":{"content":[{"text":"invalid_request: 未知 level \"Section\"","type":"text"}],"isError":true}})"},
      {R"({"id":14,"method":"tools/call","params":{"name":"status"}})",
       R"({"id":14,"jsonrpc":"2.0","result":{"content":[{"text":"{\"type\":\"ok\"}","type":"text"}],"isError":false,"structuredContent":{"type":"ok"}}})"},
      {R"({"id":15,"method":"tools/list","params":5})",
       R"({"id":15,"jsonrpc":"2.0","result":{"tools":)" + tavo_mcp::tools().dump() + "}}"},
  };
  auto mcp = start();
  std::vector<std::string> expected;
  for (const auto& [line, reply] : table) {
    ASSERT_TRUE(mcp->send_line(line));
    // Silent lines add nothing, so an unexpected reply shifts the later ones and changes the
    // total.
    if (reply) expected.push_back(*reply);
  }
  // The parse error's wording is the reader's; its envelope is fixed.
  ASSERT_TRUE(mcp->send_line("{"));
  mcp->close_stdin();
  auto lines = mcp->read_all();
  // One more than the table expects, for the parse error, which is last because its line was sent
  // last.
  ASSERT_EQ(lines.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  // The id is null because a line that cannot be parsed has none to repeat.
  const Json parse_error = Json::parse(lines.back());
  EXPECT_EQ(parse_error["id"], nullptr);
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_EQ(parse_error["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
  EXPECT_EQ(lines.back().rfind(R"({"error":{"code":-32700,"message":"Parse error: )", 0), 0u);
  // The end of input is a normal end of the loop.
  EXPECT_EQ(mcp->wait(), 0);
}

TEST_F(LoopTest, OversizedAndDeeplyNestedLinesAreParseErrors) {
  auto mcp = start();
  // The lines are far larger than a pipe holds, so sending them and reading the replies have to go
  // on at the same time; otherwise each side could wait for the other.
  std::thread writer([&] {
    // 20 * 1024 * 1024 spaces and two brackets are 20971522 bytes of valid JSON, so the size alone
    // causes the refusal. The ping after it shows that reading picks up at the next line.
    mcp->send_line(std::string(20 * 1024 * 1024, ' ') + "{}");
    mcp->send_line(R"({"id":1,"method":"ping"})");
    // Properly closed, so it is refused for its depth and not for its syntax. The next line hides
    // similar nesting inside a ping, which then loses its id in the error.
    mcp->send_line(std::string(100000, '[') + std::string(100000, ']'));
    mcp->send_line(R"({"id":2,"method":"ping","params":)" + std::string(50000, '{') +
                   std::string(50000, '}') + "}");
    mcp->send_line(R"({"id":3,"method":"ping","params":")" + std::string(300, '[') + R"("})");
    mcp->close_stdin();
  });
  const auto lines = mcp->read_all();
  // The thread uses `mcp`, so it has to end before the child is destroyed.
  writer.join();
  ASSERT_EQ(lines.size(), 5u);
  for (const std::size_t i : {0, 2, 3}) {
    const Json e = Json::parse(lines[i]);
    EXPECT_EQ(e["id"], nullptr);
    EXPECT_EQ(e["error"]["code"], -32700) << lines[i];
  }
  EXPECT_EQ(lines[1], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // Brackets inside a string are text, not nesting.
  EXPECT_EQ(lines[4], R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(mcp->wait(), 0);
}

// The byte 0xFF cannot occur in UTF-8. Unlike a JSON fault, it gets no error reply: the loop ends
// with status 0, and the ping after it stays unanswered.
TEST_F(LoopTest, InvalidUtf8EndsTheLoop) {
  auto mcp = start();
  mcp->send_line(R"({"id":1,"method":"ping"})");
  mcp->send_line("{\"id\":2,\"method\":\"ping\",\"x\":\"\xff\"}");
  mcp->send_line(R"({"id":3,"method":"ping"})");
  // Input is still open: the bad line alone ends the run.
  EXPECT_EQ(mcp->wait(), 0);
  EXPECT_EQ(mcp->read_all(), std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"});
}

TEST_F(LoopTest, AClosedStandardOutputLosesRepliesOnly) {
  auto mcp = start();
  ASSERT_TRUE(mcp->send_line(R"({"id":1,"method":"ping"})"));
  // The reply shows that the loop is running before its output is closed.
  ASSERT_EQ(mcp->read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  mcp->close_stdout();
  // Each reply is a whole catalogue written to a closed pipe. On POSIX systems such a write raises
  // SIGPIPE, which ends a process by default, so the child has to survive that as well as the
  // failed write.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(mcp->send_line(R"({"id":2,"method":"tools/list"})"));
  // Gives the child time to work through the requests; a check straight after sending could pass
  // before the first failed write.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(mcp->running());
  mcp->close_stdin();
  EXPECT_EQ(mcp->wait(), 0);
}

TEST_F(LoopTest, OneWarmUpAtATime) {
  // The service accepts and never answers, so the first warm-up waits for its whole limit.
  FakeService service(dir_ / "tavo.sock", [](const tavo_ipc::Request&) -> FakeService::Step {
    return {FakeService::Action::Silent, {}};
  });
  auto mcp = start();
  // Libraries linked into the executable may keep threads of their own: count against the
  // process as it stands before the first "initialize".
  const auto task = std::filesystem::path("/proc") / std::to_string(mcp->pid()) / "task";
  const auto count_threads = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator(task)) ++n;
    return n;
  };
  // The answered ping shows that start-up has reached the loop, so threads made on the way there
  // are part of the count taken next.
  ASSERT_TRUE(mcp->send_line(R"({"id":0,"method":"ping"})"));
  ASSERT_TRUE(mcp->read_line().has_value());
  const std::size_t before = count_threads();
  // 200 requests to initialize arrive while the first warm-up is still stuck. One thread each
  // would add up to 200, where at most one is allowed.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(mcp->send_line(R"({"id":1,"method":"initialize","params":{}})"));
  // Each reply arrives although the service is silent, so initializing does not wait for the
  // warm-up.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(mcp->read_line().has_value());
  // The connection is counted at its accept and its client at the hello that follows.
  ASSERT_TRUE(tavo_mcp_test::eventually([&] { return !service.clients().empty(); }));
  EXPECT_LE(count_threads(), before + 1);
  EXPECT_EQ(service.connections(), 1u);
  EXPECT_EQ(service.clients(), std::vector<std::string>{"tavo-mcp"});
  // The waiting warm-up does not hold the process back.
  mcp->close_stdin();
  // The limit of 5 seconds is the check here: a process that waited for its stuck warm-up could
  // run past it.
  EXPECT_EQ(mcp->wait(std::chrono::seconds(5)), 0);
}

// Initializing without parameters is enough to trigger the warm-up. It runs beside the loop, so
// the reply may come first and the request has to be waited for.
TEST_F(LoopTest, AWarmUpSendsWarm) {
  FakeService service(dir_ / "tavo.sock", tavo_mcp_test::answer_ok);
  auto mcp = start();
  mcp->send_line(R"({"id":1,"method":"initialize"})");
  ASSERT_TRUE(mcp->read_line().has_value());
  ASSERT_TRUE(tavo_mcp_test::eventually([&] { return service.requests().size() == 1; }));
  // Exactly one request, and the hello is not counted among the requests.
  EXPECT_EQ(service.requests(), std::vector<tavo_ipc::RequestBody>{tavo_ipc::request::Warm{}});
  mcp->close_stdin();
  EXPECT_EQ(mcp->wait(), 0);
}

// The array is left open, so the file is not valid TOML. The process ends by itself while its
// input is still open, writes nothing to standard output and gives the reason on standard error.
TEST_F(LoopTest, ABrokenConfigurationEndsWithStatus2) {
  std::ofstream(dir_ / "config.toml") << "roots = [\n";
  auto mcp = start();
  EXPECT_EQ(mcp->wait(), 2);
  EXPECT_TRUE(mcp->read_all().empty());
  EXPECT_EQ(tavo_mcp_test::read_text(dir_ / "stderr.log").rfind("tavo-mcp：配置错误：", 0), 0u);
}

// The real service, started on demand, fails on a database it cannot open: the call gives up
// after two starts and four connection attempts.
TEST_F(LoopTest, AServiceThatCannotStartGivesAnInternalError) {
  std::filesystem::create_directories(dir_ / "tavo.db");  // a folder where the database should be
  // Debug output is switched on for the `tavo_mcp` target alone, as the counts below rely on its
  // log lines.
  auto mcp = start({{"TAVO_LOG", "info,tavo_mcp=debug"}, {"TAVO_ROOTS", (dir_ / "root").string()}});
  mcp->send_line(R"({"id":1,"method":"tools/call","params":{"name":"status","arguments":{}}})");
  // The long limit leaves room for two starts of the real service and the connection attempts
  // around them.
  const auto line = mcp->read_line(std::chrono::seconds(60));
  ASSERT_TRUE(line.has_value());
  const Json reply = Json::parse(*line);
  EXPECT_EQ(reply["result"]["isError"], true);
  EXPECT_EQ(reply["result"]["content"][0]["text"].get<std::string>().rfind("internal: 连接 daemon 失败：", 0),
            0u)
      << *line;
  mcp->close_stdin();
  EXPECT_EQ(mcp->wait(), 0);
  // Read after the process has ended, so the log is complete.
  const std::string log = tavo_mcp_test::read_text(dir_ / "stderr.log");
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  // The needle includes the reason, so it counts services that started and then exited at once,
  // not executables that could not be run.
  EXPECT_EQ(count("拉起 daemon 失败：daemon 启动后立即退出"), 2u) << log;
  EXPECT_EQ(count("连接 daemon 未成功"), 4u) << log;
}

}  // namespace
