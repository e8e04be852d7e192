// Registering the tool server with Claude Desktop: statuses, the rewrite, its backups and the
// files it refuses to touch.
#include "tavo_desktop/claude.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace tavo_desktop;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the comparisons exact to the byte. A path that cannot be opened gives an empty
// string, the same as an empty file.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, so a test can place a file in a folder that does not exist
// yet; an existing file is truncated.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// lstat reports a link's own mode instead of its target's. The mask drops the file type bits, so a
// regular file with mode 0600 compares equal to 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Matches on the infix that backup names carry. The iterator throws when the folder is missing and
// gives no fixed order, so callers make sure the folder exists and look only at the count.
std::vector<fs::path> backups(const fs::path& folder) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(folder))
    if (e.path().filename().native().find(".sorvanta-backup-") != std::string::npos) out.push_back(e.path());
  return out;
}

// The space in the path shows that it is stored and returned as one unescaped string, both in the
// config's command and by mcp_command.
const fs::path kExe = "/opt/Sorvanta dir/sorvanta";

}  // namespace

class ClaudeTest : public ::testing::Test {
 protected:
  tavo_test::TempDir dir;
  // Only the path is built here. The folder is not created, so each test starts in the state where
  // status says no_claude.
  fs::path folder = dir.path() / "Claude";
  fs::path config = folder / "claude_desktop_config.json";
};

TEST_F(ClaudeTest, StatusOfEachFileShape) {
  // Built from entry() itself, so "connected" means equal to what connect would write.
  const std::string mine = json{{"mcpServers", {{"sorvanta", claude::entry(kExe)}}}}.dump();
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::string want;
  };
  // The whole entry counts, not just the command: the right command and args with an extra empty
  // env is still "other". A server under the key "tavo" is "other" too, while an unrelated server
  // is ignored. Unparsable or wrongly shaped files give not_connected, not an error.
  const std::vector<Case> cases = {
      {std::nullopt, "not_connected"},
      {mine, "connected"},
      {R"({"mcpServers":{"sorvanta":{"command":"/other","args":["--mcp"]}}})", "other"},
      {R"({"mcpServers":{"sorvanta":{"command":"/opt/Sorvanta dir/sorvanta","args":["--mcp"],"env":{}}}})",
       "other"},
      {R"({"mcpServers":{"tavo":{"command":"/x"}}})", "other"},
      {R"({"mcpServers":{"other":{}}})", "not_connected"},
      {R"({"mcpServers":[]})", "not_connected"},
      {"not json", "not_connected"},
      {"[1,2]", "not_connected"},
      {"", "not_connected"},
  };
  // Has to run before the loop, which creates the folder and leaves it there. A missing folder is
  // no_claude; a folder without the file is not_connected.
  EXPECT_EQ(claude::status(config, kExe), "no_claude");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<none>"));
    // Clears the previous case's file, so the case with no file really has none. Removing a
    // missing path is not an error.
    fs::remove(config);
    fs::create_directories(folder);
    if (c.file) write(config, *c.file);
    EXPECT_EQ(claude::status(config, kExe), c.want);
  }
}

TEST_F(ClaudeTest, ConnectWithoutFolderCreatesOwnerOnlyFileWithoutBackup) {
  auto r = claude::connect(config, kExe);
  ASSERT_TRUE(r) << r.error().message;
  // The outer result says whether connecting worked; the inner optional is the backup's path,
  // empty here because there was no file to save.
  EXPECT_FALSE(*r);
  // Pins the layout: two-space indent, a final newline, and args before command because
  // nlohmann::json sorts object keys.
  EXPECT_EQ(read(config),
            "{\n  \"mcpServers\": {\n    \"sorvanta\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n"
            "      \"command\": \"/opt/Sorvanta dir/sorvanta\"\n    }\n  }\n}\n");
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(claude::status(config, kExe), "connected");
}

TEST_F(ClaudeTest, ConnectKeepsOtherMembersModeAndBacksUpTheExactBytes) {
  // One line with unsorted keys, which parsing and dumping again would change. Equality with the
  // backup therefore proves that the bytes were copied.
  const std::string before =
      "{\"z\": 1, \"mcpServers\": {\"tavo\": {}, \"b\": {\"command\": \"x\"}}, \"a\": [true]}";
  write(config, before);
  // 0640 differs from the 0600 of a newly created file, so the checks below can tell a kept mode
  // from a default one.
  fs::permissions(config, static_cast<fs::perms>(0640));
  auto r = claude::connect(config, kExe);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ(read(**r), before);
  // The backup is owner-only even though the original was readable by the group.
  EXPECT_EQ(mode_of(**r), 0600u);
  EXPECT_EQ(mode_of(config), 0640u);
  json doc = json::parse(read(config));
  EXPECT_EQ(doc["z"], 1);
  EXPECT_EQ(doc["a"], json::array({true}));
  // The entry under the key "tavo" is dropped by the rewrite, while the unrelated "b" stays as it
  // was.
  EXPECT_FALSE(doc["mcpServers"].contains("tavo"));
  EXPECT_EQ(doc["mcpServers"]["b"], json({{"command", "x"}}));
  EXPECT_EQ(doc["mcpServers"]["sorvanta"], claude::entry(kExe));
  EXPECT_FALSE(fs::exists(folder / "claude_desktop_config.json.sorvanta-new"));

  // A second connect in the same second keeps both originals.
  auto again = claude::connect(config, kExe);
  ASSERT_TRUE(again && *again);
  // Connecting again when already connected still rewrites and still makes a backup, under a name
  // that must not collide with the first.
  EXPECT_NE(**again, **r);
  EXPECT_EQ(read(**r), before);
  EXPECT_EQ(backups(folder).size(), 2u);
}

// Whitespace alone counts as an empty document, unlike the broken JSON refused in the next test,
// but its bytes are still backed up.
TEST_F(ClaudeTest, BlankFileIsBackedUpAndReplaced) {
  write(config, "  \n");
  auto r = claude::connect(config, kExe);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(read(**r), "  \n");
  EXPECT_EQ(claude::status(config, kExe), "connected");
}

TEST_F(ClaudeTest, RefusedFilesStayUnchanged) {
  struct Case {
    std::string name;
    // Run inside the loop, after the cleanup, because each file shape needs a fresh folder.
    std::function<void()> make;
    std::string code;
    std::string message_part;
  };
  const fs::path target = dir.path() / "elsewhere.json";
  const std::vector<Case> cases = {
      {"not json", [&] { write(config, "{oops"); }, "claude_config_invalid",
       "不是有效的 JSON 对象，没有修改。请检查后再试"},
      {"array", [&] { write(config, "[]"); }, "claude_config_invalid", "不是有效的 JSON 对象"},
      {"mcpServers array", [&] { write(config, R"({"mcpServers":[]})"); }, "claude_config_invalid",
       "里的 mcpServers 不是对象，没有修改"},
      {"link",
       [&] {
         write(target, "{}");
         fs::create_symlink(target, config);
       },
       "claude_config_io", "不是普通文件"},
      {"dangling link", [&] { fs::create_symlink(dir.path() / "nowhere.json", config); }, "claude_config_io",
       "不是普通文件"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }, "claude_config_io", "不是普通文件"},
      {"folder", [&] { fs::create_directories(config); }, "claude_config_io", "读取"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    // The link's target lies outside the folder, and remove_all deletes a link without following
    // it, so it needs its own removal.
    fs::remove(target);
    fs::create_directories(folder);
    c.make();
    // symlink_status does not follow links, so only a real regular file is read. Reading the fifo
    // here would block, as nothing writes to it.
    const auto before = fs::is_regular_file(fs::symlink_status(config)) ? read(config) : std::string();
    auto r = claude::connect(config, kExe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
    if (fs::is_regular_file(fs::symlink_status(config))) EXPECT_EQ(read(config), before);
    EXPECT_TRUE(backups(folder).empty());
    // Only the link case creates the target; it must be neither rewritten nor replaced through the
    // link.
    if (fs::exists(target)) EXPECT_EQ(read(target), "{}");
  }
}

TEST_F(ClaudeTest, OversizedFileIsNotRead) {
  // The wrapping adds 8 bytes, so the file is MAX_CONFIG_BYTES + 8 long. It is valid JSON, which
  // leaves size as the reason for the refusal, and the code is claude_config_io, not
  // claude_config_invalid.
  write(config, "{\"a\":\"" + std::string(claude::MAX_CONFIG_BYTES, 'x') + "\"}");
  auto r = claude::connect(config, kExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "claude_config_io");
  EXPECT_EQ(claude::status(config, kExe), "not_connected");
}

TEST(ClaudeRunning, FromProcessNames) {
  tavo_test::TempDir proc;
  EXPECT_FALSE(claude::claude_desktop_running(proc.path()));
  write(proc.path() / "12/comm", "bash\n");
  write(proc.path() / "self/comm", "claude-desktop\n");  // not a process folder
  EXPECT_FALSE(claude::claude_desktop_running(proc.path()));
  write(proc.path() / "77/comm", "claude-desktop\n");
  EXPECT_TRUE(claude::claude_desktop_running(proc.path()));
  // A missing process root answers false instead of throwing.
  EXPECT_FALSE(claude::claude_desktop_running(proc.path() / "missing"));
}

TEST(ClaudeCommands, StatusAndConnectThroughTheDispatcher) {
  tavo_test::TempDir dir;
  tavo_desktop_test::EnvGuard env;
  env.set("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  // An App holding a configuration error: the Claude commands must work without the service's
  // configuration.
  App app(std::string("broken"));
  tavo_desktop_test::RecordingHost host;
  tavo_desktop_test::RecordingOpener opener;
  Dispatcher d(app, host, opener, 1, 4);
  d.set_executable(kExe);
  const std::string path = (dir.path() / "cfg/Claude/claude_desktop_config.json").string();
  using tavo_desktop_test::call;
  // ordered_json keeps status ahead of config_path; plain json would sort them the other way and
  // the text would differ.
  EXPECT_EQ(call(d, "claude_status", json::object()).value,
            nlohmann::ordered_json({{"status", "no_claude"}, {"config_path", path}}).dump());
  EXPECT_EQ(call(d, "connect_claude", json::object()).value, R"({"backup":null})");
  EXPECT_EQ(json::parse(call(d, "claude_status", json::object()).value)["status"], "connected");
  EXPECT_EQ(call(d, "mcp_command", json::object()).value, "\"/opt/Sorvanta dir/sorvanta\"");
  // With both variables gone there is nothing to derive the config folder from, so the command
  // answers with its own error.
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  EXPECT_EQ(call(d, "claude_status", json::object()).value,
            R"({"code":"internal","message":"找不到配置目录"})");
}
