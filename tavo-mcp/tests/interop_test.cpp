// The official MCP SDK client (tests/node, installed by scripts/setup.sh) drives the real
// executable over stdio. No service runs at the start: the tool server starts one on demand,
// and that service outlives the client; the test stops it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_mcp/server.hpp"
#include "tavo_mcp/tools.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

using tavo_mcp::Json;
namespace fs = std::filesystem;

// A few documents for the service to index.
void write_corpus(const fs::path& root) {
  fs::create_directories(root / "notes");
  std::ofstream(root / "notes" / "budget.md")
      << "# Budget 2024\n\nThe harbour renovation budget is 1.2 million.\n\n"
         "## Risks\n\nSteel prices may rise.\n";
  std::ofstream(root / "notes" / "合同.txt") << "付款合同：甲方在三十日内付款。\n";
  std::ofstream(root / "plan.txt") << "Harbour plan: dredging starts in spring.\n";
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_corpus(dir_ / "root");
    env_ = {{"TAVO_SOCKET", (dir_ / "tavo.sock").string()},
            {"TAVO_DB", (dir_ / "db" / "tavo.db").string()},
            {"TAVO_CONFIG", (dir_ / "config.toml").string()},
            {"TAVO_ROOTS", (dir_ / "root").string()},
            {"TAVO_EMBEDDER", "fake"},
            {"TAVO_BOOKMARKS", "0"},
            {"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
  }
  void TearDown() override {
    // Stop the service the tool server started, and wait until it is gone.
    if (auto client = tavo_ipc::Client::connect(dir_ / "tavo.sock", "tavo-cli", std::chrono::seconds(5)))
      (void)client->request(tavo_ipc::request::Shutdown{});
    EXPECT_TRUE(
        tavo_mcp_test::eventually([&] { return !fs::exists(dir_ / "tavo.sock"); }, std::chrono::seconds(20)));
  }

  // Runs the SDK client with `calls` and answers its report.
  Json run(const Json& calls) {
    const fs::path node_dir = TAVO_MCP_NODE_DIR;
    if (!fs::exists(node_dir / "node_modules" / "@modelcontextprotocol" / "sdk")) {
      ADD_FAILURE() << "the MCP SDK is not installed in " << node_dir
                    << " (scripts/setup.sh runs npm ci there)";
      return Json::object();
    }
    std::ofstream(dir_ / "calls.json") << calls.dump();
    tavo_mcp_test::Child node({"/usr/bin/env", "node", (node_dir / "interop.mjs").string(), TAVO_SORVANTA_EXE,
                               (dir_ / "calls.json").string()},
                              env_, dir_ / "node-stderr.log");
    node.close_stdin();
    const auto line = node.read_line(std::chrono::seconds(90));
    EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << tavo_mcp_test::read_text(dir_ / "node-stderr.log");
    if (!line) {
      ADD_FAILURE() << "no report: " << tavo_mcp_test::read_text(dir_ / "node-stderr.log");
      return Json::object();
    }
    return Json::parse(*line);
  }

  tavo_test::TempDir dir_;
  std::map<std::string, std::string> env_;
};

std::string text_of(const Json& call) {
  return call["result"]["content"][0]["text"].get<std::string>();
}

TEST_F(InteropTest, TheSdkClientTalksToTheToolServer) {
  const Json calls = Json::parse(R"([
    {"name": "status", "arguments": {}},
    {"name": "read", "arguments": {"item_id": "x"}},
    {"name": "search", "arguments": {"query": "harbour", "filters": {"time": {"from": 1.5}}}},
    {"name": "tag", "arguments": {"item_id": 1, "tags": []}},
    {"name": "Search", "arguments": {"query": "harbour"}}
  ])");
  const Json report = run(calls);
  ASSERT_FALSE(report.contains("failure")) << report["failure"];
  // The SDK asks for a newer version than the server lists: the answer is 2025-06-18, accepted.
  EXPECT_EQ(report["protocolVersion"], "2025-06-18");
  EXPECT_EQ(report["serverVersion"], Json({{"name", "sorvanta"}, {"version", "1.0.2"}}));
  EXPECT_EQ(report["capabilities"], Json({{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(report["instructions"], tavo_mcp::instructions());
  // listTools parsed the catalogue with the SDK's own schemas.
  EXPECT_EQ(report["tools"], tavo_mcp::tools());

  const Json& results = report["calls"];
  ASSERT_EQ(results.size(), calls.size());
  for (const auto& call : results) {
    ASSERT_EQ(call["ok"], true) << call;  // tool failures are results, never JSON-RPC errors
  }
  // The status call reached the service the tool server started.
  const Json& status = results[0]["result"];
  if (status["isError"] == true) {
    // A service without the request handlers answers every index request with its own text.
    EXPECT_EQ(text_of(results[0]), "internal: daemon 暂不支持请求 status");
  } else {
    EXPECT_EQ(status["structuredContent"], Json::parse(text_of(results[0])));
    EXPECT_TRUE(status["structuredContent"].contains("daemon"));
  }
  EXPECT_EQ(results[1]["result"]["isError"], true);
  EXPECT_EQ(text_of(results[1]), "invalid_request: 缺少 item_id");
  EXPECT_EQ(text_of(results[2]), "invalid_request: 时间应为日期字符串或 unix 秒");
  EXPECT_EQ(text_of(results[3]), "invalid_request: tags 不能为空");
  EXPECT_EQ(text_of(results[4]), "invalid_request: 未知工具 Search");
  for (std::size_t i = 1; i < results.size(); ++i)
    EXPECT_FALSE(results[i]["result"].contains("structuredContent"));

  // The client has closed; the service it caused to start still answers.
  EXPECT_TRUE(tavo_ipc::Client::connect(dir_ / "tavo.sock", "probe", std::chrono::seconds(5)).has_value());
}

}  // namespace
