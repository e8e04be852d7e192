// The official MCP SDK client (tests/node, installed by scripts/setup.sh) drives the real
// executable over stdio, against a generated tree indexed beforehand (test embedder). No service
// runs at the start: the tool server starts one on demand, and that service outlives the client
// (a second session uses it); the test stops it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "indexed_corpus.hpp"
#include "support.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_mcp/server.hpp"
#include "tavo_mcp/tools.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

using tavo_mcp::Json;
namespace fs = std::filesystem;

// Each test gets a generated tree, an index of it and an environment that points into one
// temporary folder. `run` plays a list of calls through a client session, `ready` asks the service
// directly, and `TearDown` ends the service that outlived the sessions.
class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corpus_ = tavo_daemon_test::IndexedCorpus::make(dir_.path());
    // A fatal failure here keeps the test body from running on a half-built index.
    ASSERT_EQ(corpus_.error, "");
    fs::create_directories(dir_ / "home");
    // Socket, database, configuration and home folders all lie in the temporary folder, so the
    // programs started here do not touch the user's own data. The fake embedder removes the need
    // for a model.
    env_ = {{"TAVO_SOCKET", (dir_ / "tavo.sock").string()},
            {"TAVO_DB", corpus_.db.string()},
            {"TAVO_CONFIG", (dir_ / "config.toml").string()},
            {"TAVO_ROOTS", corpus_.root.string()},
            {"TAVO_EMBEDDER", "fake"},
            {"TAVO_BOOKMARKS", "0"},
            {"TAVO_LIBRARY_DIR", (dir_ / "lib").string()},
            {"TAVO_MODELS_DIR", (dir_ / "models").string()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
  }
  // Runs before `dir_` is destroyed, so the service has to be gone by then; otherwise it would
  // still be using files in a folder about to be removed.
  void TearDown() override {
    // Stop the service the tool server started, and wait until it is gone.
    if (auto client = tavo_ipc::Client::connect(dir_ / "tavo.sock", "tavo-cli", std::chrono::seconds(5)))
      (void)client->request(tavo_ipc::request::Shutdown{});
    // The reply to the shutdown is ignored. The vanished socket file is taken as the sign that the
    // service has ended.
    EXPECT_TRUE(
        tavo_mcp_test::eventually([&] { return !fs::exists(dir_ / "tavo.sock"); }, std::chrono::seconds(20)));
  }

  // Runs the SDK client with `calls` and answers its report.
  Json run(const Json& calls) {
    const fs::path node_dir = TAVO_MCP_NODE_DIR;
    // A missing SDK is a failure and not a skip, so an incomplete setup cannot pass for a
    // successful run.
    if (!fs::exists(node_dir / "node_modules" / "@modelcontextprotocol" / "sdk")) {
      ADD_FAILURE() << "the MCP SDK is not installed in " << node_dir
                    << " (scripts/setup.sh runs npm ci there)";
      return Json::object();
    }
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the client reads it.
    std::ofstream(dir_ / "calls.json") << calls.dump();
    // The script is given the executable to drive and the file of calls. `/usr/bin/env` finds node
    // through the search path.
    tavo_mcp_test::Child node({"/usr/bin/env", "node", (node_dir / "interop.mjs").string(), TAVO_SORVANTA_EXE,
                               (dir_ / "calls.json").string()},
                              env_, dir_ / "node-stderr.log");
    // The calls come from the file, so the script needs no input.
    node.close_stdin();
    // The whole report is one line. The long limit covers the start of node, of the tool server
    // and of the service, besides the calls themselves.
    const auto line = node.read_line(std::chrono::seconds(90));
    EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << tavo_mcp_test::read_text(dir_ / "node-stderr.log");
    // No line means the client ended early or took too long. Its standard error is added to the
    // failure, as the report that would explain it is absent.
    if (!line) {
      ADD_FAILURE() << "no report: " << tavo_mcp_test::read_text(dir_ / "node-stderr.log");
      return Json::object();
    }
    return Json::parse(*line);
  }

  // Whether the service answers "status" with "ready".
  bool ready() {
    // Each poll opens its own connection, so it works while the service is still coming up: a
    // failed connection just means not yet.
    auto client = tavo_ipc::Client::connect(dir_ / "tavo.sock", "tavo-cli", std::chrono::seconds(5));
    if (!client) return false;
    auto reply = client->request(tavo_ipc::request::Status{});
    // Null when the request failed and also when the reply is of another kind; both count as not
    // ready.
    const auto* status = reply ? std::get_if<tavo_ipc::response::Status>(&*reply) : nullptr;
    return status != nullptr && status->daemon == tavo_ipc::DaemonState::Ready;
  }

  // Declared first, so it is destroyed after the other members, whose paths lie inside it.
  tavo_test::TempDir dir_;
  tavo_daemon_test::IndexedCorpus corpus_;
  std::map<std::string, std::string> env_;
};

// The text of a call's first content item. It is for calls that have a result, so check `ok`
// before using it.
std::string text_of(const Json& call) {
  return call["result"]["content"][0]["text"].get<std::string>();
}

// Only the first call needs the service. The other four have faulty arguments or a wrongly spelled
// tool name, and are refused by the tool server itself.
TEST_F(InteropTest, TheSdkClientTalksToTheToolServer) {
  const Json calls = Json::parse(R"([
    {"name": "status", "arguments": {}},
    {"name": "read", "arguments": {"item_id": "x"}},
    {"name": "search", "arguments": {"query": "zebrafish", "filters": {"time": {"from": 1.5}}}},
    {"name": "tag", "arguments": {"item_id": 1, "tags": []}},
    {"name": "Search", "arguments": {"query": "zebrafish"}}
  ])");
  const Json report = run(calls);
  ASSERT_FALSE(report.contains("failure")) << report["failure"];
  // The SDK asks for a newer version than the server lists: the answer is 2025-06-18, accepted.
  EXPECT_EQ(report["protocolVersion"], "2025-06-18");
  EXPECT_EQ(report["serverVersion"], Json({{"name", "sorvanta"}, {"version", "1.0.2"}}));
  EXPECT_EQ(report["capabilities"], Json({{"tools", {{"listChanged", false}}}}));
  // The instructions and the catalogue are compared with the library's own values, so this checks
  // that they cross the protocol unchanged.
  EXPECT_EQ(report["instructions"], tavo_mcp::instructions());
  // listTools parsed the catalogue with the SDK's own schemas.
  EXPECT_EQ(report["tools"], tavo_mcp::tools());

  const Json& results = report["calls"];
  // Stops before the indexing below when an answer is absent.
  ASSERT_EQ(results.size(), calls.size());
  for (const auto& call : results) {
    ASSERT_EQ(call["ok"], true) << call;  // tool failures are results, never JSON-RPC errors
  }
  // The status call reached the service that the tool server started.
  const Json& status = results[0]["result"];
  // The service may still be starting when it answers this call, so only its success and its
  // process id are checked, not its state.
  ASSERT_EQ(status["isError"], false) << status;
  EXPECT_EQ(status["structuredContent"], Json::parse(text_of(results[0])));
  EXPECT_GT(status["structuredContent"]["pid"].get<std::int64_t>(), 0);
  EXPECT_EQ(text_of(results[1]), "invalid_request: 缺少 item_id");
  EXPECT_EQ(text_of(results[2]), "invalid_request: 时间应为日期字符串或 unix 秒");
  EXPECT_EQ(text_of(results[3]), "invalid_request: tags 不能为空");
  EXPECT_EQ(text_of(results[4]), "invalid_request: 未知工具 Search");
  // Starts at 1 to leave out the status call, the one that should succeed. A refused call carries
  // its message as text and no structured content.
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(results[i]["result"]["isError"], true);
    EXPECT_FALSE(results[i]["result"].contains("structuredContent"));
  }

  // The client has closed; the service it caused to start still answers.
  ASSERT_TRUE(tavo_mcp_test::eventually([&] { return ready(); }, std::chrono::seconds(30)));
}

TEST_F(InteropTest, AllEightToolsAgainstTheServiceItStarted) {
  // The first session starts the service; the second uses it once it is ready.
  const Json first = run(Json::parse(R"([{"name": "status", "arguments": {}}])"));
  ASSERT_EQ(first["calls"][0]["result"]["isError"], false) << first;
  ASSERT_TRUE(tavo_mcp_test::eventually([&] { return ready(); }, std::chrono::seconds(30)));

  // The first search has to come first: the calls with "$hit" are meant for the item it finds, and
  // the read and tag results are checked against that item's id.
  const Json calls = Json::parse(R"([
    {"name": "search", "arguments": {"query": "zebrafish", "limit": 5}},
    {"name": "read", "arguments": {"item_id": "$hit"}},
    {"name": "read", "arguments": {"item_id": "$hit", "level": "section", "section": 4294967296}},
    {"name": "status", "arguments": {}},
    {"name": "timeline", "arguments": {"from": "2000-01-01", "to": "2100-12-31"}},
    {"name": "similar", "arguments": {"item_id": "$hit", "limit": 3}},
    {"name": "largest", "arguments": {"limit": 2}},
    {"name": "duplicates", "arguments": {"min_size": 0}},
    {"name": "tag", "arguments": {"item_id": "$hit", "tags": ["Work", {"name": "Harbour", "facet": "project"}]}},
    {"name": "search", "arguments": {"query": "zebrafish", "filters": {"time": {"from": "2100-01-01"}}}}
  ])");
  const Json report = run(calls);
  ASSERT_FALSE(report.contains("failure")) << report["failure"];
  const Json& results = report["calls"];
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_EQ(results[i]["ok"], true) << results[i];
    // Call 2 asks for a section that does not exist, so it is expected to fail and is checked
    // separately below.
    if (i == 2) continue;
    const Json& r = results[i]["result"];
    ASSERT_EQ(r["isError"], false) << calls[i] << " " << r;
    // The text item is the structured content, written out.
    EXPECT_EQ(Json::parse(text_of(results[i])), r["structuredContent"]) << calls[i];
  }

  const Json& search = results[0]["result"]["structuredContent"];
  EXPECT_EQ(search["index_status"], "ready");
  ASSERT_FALSE(search["hits"].empty()) << search;
  const Json& hit = search["hits"][0];
  // The best hit has to be this very file. The later checks against its id depend on the search
  // finding something.
  EXPECT_EQ(hit["uri"], tavo_core::model::file_uri((corpus_.root / "docs" / "report_07.txt").native()));
  // Members that clients should not see in a hit.
  for (const char* gone : {"score", "matched", "section"}) EXPECT_FALSE(hit.contains(gone));

  const Json& read = results[1]["result"]["structuredContent"];
  EXPECT_EQ(read["source"], "untrusted-document");
  EXPECT_EQ(read["item"]["item_id"], hit["item_id"]);
  // The call gave no level, so the outline is the default.
  EXPECT_EQ(read["content"]["level"], "outline") << read;

  // Section 2^32 saturates to 2^32 − 1, which the service refuses in its own words.
  EXPECT_EQ(results[2]["result"]["isError"], true);
  EXPECT_EQ(text_of(results[2]).rfind("invalid_request: section 4294967295 ", 0), 0u) << text_of(results[2]);

  const Json& status = results[3]["result"]["structuredContent"];
  EXPECT_EQ(status["daemon"], "ready");
  // Both values are accepted, as the state of the embedder is not what this test is about; another
  // word would fail.
  EXPECT_TRUE(status["embedder"] == "available" || status["embedder"] == "unavailable") << status;
  for (const char* member : {"levels", "scheduler", "embedder_model", "embedder_reason", "bookmarks", "pid"})
    EXPECT_TRUE(status.contains(member)) << member;
  EXPECT_TRUE(status["http"].is_null());

  const Json& timeline = results[4]["result"]["structuredContent"]["entries"];
  ASSERT_FALSE(timeline.empty());
  for (const auto& e : timeline) EXPECT_TRUE(e["event"] == "created" || e["event"] == "modified") << e;

  EXPECT_TRUE(results[5]["result"]["structuredContent"]["hits"].is_array());
  const Json& largest = results[6]["result"]["structuredContent"]["items"];
  // The tree holds more than two files, so the limit of 2 decides the count, and the largest comes
  // first.
  ASSERT_EQ(largest.size(), 2u);
  EXPECT_EQ(largest[0]["title"], "large.dat");
  EXPECT_FALSE(results[7]["result"]["structuredContent"]["groups"].empty());
  const Json& tag = results[8]["result"]["structuredContent"];
  EXPECT_EQ(tag["item_id"], hit["item_id"]);
  std::vector<std::string> names;
  for (const auto& t : tag["tags"]) names.push_back(t["name"]);
  // The tags are searched by name and not by position, so other tags on the item and their order
  // do not matter. One was sent as a plain string, the other as an object with a facet.
  EXPECT_NE(std::find(names.begin(), names.end(), "Work"), names.end()) << tag;
  EXPECT_NE(std::find(names.begin(), names.end(), "Harbour"), names.end()) << tag;
  // The same query found a hit above. With a lower bound in the year 2100 and no upper one, the
  // time filter alone empties the list.
  EXPECT_TRUE(results[9]["result"]["structuredContent"]["hits"].empty());
}

}  // namespace
