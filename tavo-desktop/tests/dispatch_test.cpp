// The command table and the dispatcher: names, argument conversion, sync and async answers.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support.hpp"
#include "tavo_test/eventually.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace tavo_desktop;
using namespace tavo_desktop_test;
using nlohmann::json;

namespace {

// FakeService listens on the same tavo.sock path in the tests that need one, which is how the
// app's requests reach it.
App app_with_socket(const std::filesystem::path& dir) {
  tavo_daemon::config::Config c;
  c.db = dir / "tavo.db";
  c.socket = dir / "tavo.sock";
  return App(std::move(c));
}

}  // namespace

TEST(CommandTable, HoldsTheTwentyFiveCommandsWithTheirArgumentsAndKinds) {
  struct Row {
    std::string_view name;
    std::vector<std::string_view> args;
    bool async;
  };
  // Compared index by index, so the order is part of the contract: a new command needs its row at
  // the same position here.
  const std::vector<Row> want = {
      {"rpc", {"body"}, true},
      {"start_daemon", {}, true},
      {"restart_daemon", {}, true},
      {"open_item", {"itemId", "reveal"}, true},
      {"quick_look", {"itemId"}, true},
      {"pick_folder", {"title"}, true},
      {"open_settings", {"section"}, true},
      {"quick_hide", {}, false},
      {"continue_in_window", {"query"}, false},
      {"open_logs", {}, false},
      {"app_version", {}, false},
      {"system_memory_gb", {}, false},
      {"onboarding_status", {}, false},
      {"finish_onboarding", {}, false},
      {"open_feedback_page", {"zh"}, false},
      {"full_disk_access_status", {}, false},
      {"open_full_disk_access_settings", {}, false},
      {"claude_status", {}, false},
      {"connect_claude", {}, false},
      {"mcp_command", {}, false},
      {"set_login_item", {"enabled"}, true},
      {"login_item_status", {}, false},
      {"open_login_items_settings", {}, false},
      {"check_update", {"dry"}, true},
      {"install_update", {}, true},
  };
  auto table = command_table();
  // Stops the test on a size mismatch, because the loop indexes the table by the expected rows.
  ASSERT_EQ(table.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(table[i].name, want[i].name);
    EXPECT_EQ(table[i].async, want[i].async);
    std::vector<std::string_view> args;
    // Only argument names are compared here; their types are exercised by the refusal cases
    // further down.
    for (const auto& a : table[i].args) args.push_back(a.name);
    EXPECT_EQ(args, want[i].args);
  }
}

class DispatchTest : public ::testing::Test {
 protected:
  // Members are built in this order: app needs dir's path, and dispatcher takes app, host and
  // opener. Destruction runs backwards, so the dispatcher goes before the objects it was given.
  tavo_test::TempDir dir;
  App app = app_with_socket(dir.path());
  RecordingHost host;
  RecordingOpener opener;
  Dispatcher dispatcher{app, host, opener, 2, 8};
};

TEST_F(DispatchTest, RefusesBadArgumentsBeforeTheCommandRuns) {
  // Listens so that a call slipping past the argument checks would show up as a connection.
  FakeService service(dir.path() / "tavo.sock");
  struct Case {
    std::string name;
    json args;
    std::string says;  // part of the rejection text
  };
  // 9223372036854775808 is INT64_MAX + 1, so it must be refused, not wrapped to a negative id. 7.5
  // is not truncated to 7, a null itemId is no better than a missing one, and command names match
  // exactly, including case and a trailing space.
  const std::vector<Case> cases = {
      {"open_item", json{{"itemId", "7"}, {"reveal", false}},
       "invalid args `itemId` for command `open_item`"},
      {"open_item", json{{"itemId", 7.5}, {"reveal", false}}, "`itemId`"},
      {"open_item", json::parse(R"({"itemId": 9223372036854775808, "reveal": false})"), "`itemId`"},
      {"open_item", json{{"itemId", nullptr}, {"reveal", false}}, "`itemId`"},
      {"open_item", json{{"itemId", 7}}, "invalid args `reveal` for command `open_item`"},
      {"quick_look", json::object(), "`itemId`"},
      {"continue_in_window", json{{"query", 3}}, "`query`"},
      {"open_feedback_page", json::object(), "`zh`"},
      {"set_login_item", json{{"enabled", "yes"}}, "`enabled`"},
      {"pick_folder", json{{"title", 5}}, "`title`"},
      {"rpc", json{{"body", {{"type", "no_such_kind"}}}}, "invalid args `body` for command `rpc`"},
      {"rpc", json::object(), "`body`"},
      {"Open_item", json{{"itemId", 7}, {"reveal", false}}, "command Open_item not found"},
      {"open_item ", json{{"itemId", 7}, {"reveal", false}}, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    Answer a = call(dispatcher, c.name, c.args);
    EXPECT_FALSE(a.ok);
    const json value = json::parse(a.value);
    // A refusal is a bare JSON string, while a command's own failure is an object, which is how
    // the two are told apart.
    ASSERT_TRUE(value.is_string()) << a.value;  // never the command's own {code, message}
    EXPECT_NE(value.get<std::string>().find(c.says), std::string::npos) << value;
  }
  // Together these three checks cover the ways a command could have acted: the service, the host
  // window and the opener.
  EXPECT_EQ(service.connections.load(), 0);
  EXPECT_TRUE(host.snapshot().empty());
  EXPECT_TRUE(opener.snapshot().empty());
}

TEST_F(DispatchTest, LargestIdAndOptionalArgumentsAreTaken) {
  FakeService service(dir.path() / "tavo.sock");
  // Locating the item gives a web address, so open_item can succeed without a file on disk.
  service.answer = [](const tavo_ipc::RequestBody&) {
    return tavo_ipc::ResponseResult(tavo_ipc::response::Located{1, "https://example.com/a", "a", "bookmark"});
  };
  // INT64_MAX itself, one below the value refused in the previous test, must reach the service
  // unchanged.
  EXPECT_TRUE(
      call(dispatcher, "open_item", json::parse(R"({"itemId": 9223372036854775807, "reveal": true})")).ok);
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<tavo_ipc::request::Locate>(seen[0]).item_id, INT64_MAX);

  EXPECT_TRUE(call(dispatcher, "open_settings", json::object()).ok);
  EXPECT_TRUE(call(dispatcher, "open_settings", json{{"section", "privacy"}}).ok);
  EXPECT_TRUE(call(dispatcher, "pick_folder", json{{"title", nullptr}}).ok);
  EXPECT_TRUE(call(dispatcher, "pick_folder", json{{"title", "选择"}}).ok);
  // The exact list also fixes the order and shows that open_item asked nothing of the host.
  EXPECT_EQ(host.snapshot(), (std::vector<std::string>{"settings:<none>", "settings:privacy",
                                                       "pick:Choose a folder", "pick:选择"}));
}

TEST_F(DispatchTest, SmallCommandsAnswer) {
  // Answers are JSON text, so a string value carries its own quotes and a command with nothing to
  // return answers null.
  EXPECT_EQ(call(dispatcher, "app_version", json::object()).value, "\"1.0.2\"");
  Answer mem = call(dispatcher, "system_memory_gb", json::object());
  ASSERT_TRUE(mem.ok);
  EXPECT_GT(json::parse(mem.value).get<std::int64_t>(), 0);
  EXPECT_EQ(call(dispatcher, "full_disk_access_status", json::object()).value, "true");
  EXPECT_EQ(call(dispatcher, "open_full_disk_access_settings", json::object()).value, "null");
  EXPECT_EQ(call(dispatcher, "open_login_items_settings", json::object()).value, "null");
  EXPECT_EQ(call(dispatcher, "check_update", json{{"dry", true}}).value,
            R"({"configured":false,"available":null})");
  // Without a configured updater the dry flag makes no difference: both answers say so and are
  // successes, whereas install_update fails.
  EXPECT_EQ(call(dispatcher, "check_update", json{{"dry", false}}).value,
            R"({"configured":false,"available":null})");
  Answer install = call(dispatcher, "install_update", json::object());
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.value, R"({"code":"updater_not_configured","message":"这个构建没有配置更新源"})");
  Answer feedback = call(dispatcher, "open_feedback_page", json{{"zh", true}});
  EXPECT_FALSE(feedback.ok);
  EXPECT_EQ(json::parse(feedback.value)["code"], "internal");
  Answer mcp = call(dispatcher, "mcp_command", json::object());
  ASSERT_TRUE(mcp.ok);
  // No executable was set on this dispatcher, and the command must still give an absolute path.
  EXPECT_TRUE(std::filesystem::path(json::parse(mcp.value).get<std::string>()).is_absolute());
  EXPECT_EQ(call(dispatcher, "quick_hide", json::object()).value, "null");
  EXPECT_EQ(call(dispatcher, "continue_in_window", json{{"query", "a b"}}).value, "null");
  // Of all the calls above only these two reach the host; any other entry would fail the
  // comparison.
  EXPECT_EQ(host.snapshot(), (std::vector<std::string>{"quick_hide", "continue:a b"}));
}

TEST_F(DispatchTest, OnboardingMarkerRoundTrip) {
  EnvGuard env;
  // Puts the marker inside the temporary folder, so the test neither sees nor changes the one of
  // the user running it.
  env.set("XDG_DATA_HOME", (dir.path() / "data").string());
  EXPECT_EQ(call(dispatcher, "onboarding_status", json::object()).value, "false");
  EXPECT_EQ(call(dispatcher, "finish_onboarding", json::object()).value, "null");
  // Finishing twice succeeds both times, and the marker's content is still a single 1 afterwards.
  EXPECT_EQ(call(dispatcher, "finish_onboarding", json::object()).value, "null");
  EXPECT_EQ(call(dispatcher, "onboarding_status", json::object()).value, "true");
  std::ifstream in(dir.path() / "data/app.sorvanta.desktop/onboarded");
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "1");
  // With neither variable there is no data folder to look in, and the status is then an error, not
  // false.
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  Answer a = call(dispatcher, "onboarding_status", json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(json::parse(a.value)["code"], "internal");
}

TEST(DispatchBrokenConfig, CommandsNeedingTheConfigurationFailButOthersAnswer) {
  // Constructing App from a string stands for a configuration that failed to load; the text is
  // kept and returned by commands that need the configuration.
  App app(std::string("解析 /x/config.toml: expected a value"));
  RecordingHost host;
  RecordingOpener opener;
  Dispatcher d(app, host, opener, 1, 4);
  EXPECT_EQ(call(d, "app_version", json::object()).value, "\"1.0.2\"");
  // The stored text behind a fixed prefix, the same for each command below whether it answers
  // synchronously or asynchronously.
  const std::string want =
      R"({"code":"internal","message":"读取配置失败：解析 /x/config.toml: expected a value"})";
  // The arguments are valid on purpose. Bad ones would be refused earlier with a plain string and
  // never reach the configuration error.
  for (auto [name, args] :
       std::vector<std::pair<std::string, json>>{{"open_logs", json::object()},
                                                 {"rpc", json{{"body", {{"type", "status"}}}}},
                                                 {"start_daemon", json::object()},
                                                 {"restart_daemon", json::object()},
                                                 {"open_item", json{{"itemId", 1}, {"reveal", false}}},
                                                 {"quick_look", json{{"itemId", 1}}}}) {
    SCOPED_TRACE(name);
    Answer a = call(d, name, args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, want);
  }
  // open_logs and open_item must fail before anything is handed to the opener.
  EXPECT_TRUE(opener.snapshot().empty());
}

TEST(DispatchLogs, OpensTheLogOrItsFolder) {
  tavo_test::TempDir dir;
  tavo_daemon::config::Config c;
  // Only the database path is set: the log is looked for in the folder that holds the database.
  c.db = dir.path() / "tavo.db";
  App app(std::move(c));
  RecordingHost host;
  RecordingOpener opener;
  Dispatcher d(app, host, opener, 1, 4);
  // No log exists yet, so the folder is opened instead; once the file is created below, the same
  // command opens the file.
  EXPECT_EQ(call(d, "open_logs", json::object()).value, "null");
  std::ofstream(dir.path() / "zirividud.log") << "line\n";
  EXPECT_EQ(call(d, "open_logs", json::object()).value, "null");
  EXPECT_EQ(opener.snapshot(),
            (std::vector<std::string>{"open file://" + dir.path().string(),
                                      "open file://" + (dir.path() / "zirividud.log").string()}));
}

TEST(DispatchPool, AFullQueueIsRefusedNotPiledUp) {
  tavo_test::TempDir dir;
  App app = app_with_socket(dir.path());
  RecordingHost host;
  RecordingOpener opener;
  FakeService service(dir.path() / "tavo.sock");
  // Set before the first call, so that call connects and then stays unanswered, keeping the only
  // worker busy.
  service.stall_request = true;
  // One worker and one waiting place, the smallest pool in which running, waiting and refused can
  // all be seen with three calls.
  Dispatcher d(app, host, opener, 1, 1);
  // Long limits, so the held call does not time out by itself and free the worker while the
  // refusal is being checked.
  d.set_bridge_limits(std::chrono::milliseconds(30000), std::chrono::milliseconds(60000));
  std::vector<std::future<Answer>> futures;
  for (int i = 0; i < 3; ++i) {
    // A promise cannot be copied, so the callback shares ownership of it; that also keeps it alive
    // after this loop pass ends.
    auto p = std::make_shared<std::promise<Answer>>();
    futures.push_back(p->get_future());
    // Returns before the answer exists. If it blocked, the first pass would never get to the check
    // that the service holds the call.
    d.call("rpc", json{{"body", {{"type", "status"}}}}, [p](bool ok, std::string v) {
      p->set_value({ok, v});
    });
    // The first call is held by the service, and so the worker, before the next one queues.
    if (i == 0)
      ASSERT_TRUE(
          tavo_test::eventually([&] { return service.stalled.load() == 1; }, std::chrono::seconds(30)));
  }
  // One runs, one waits, the third is refused at once.
  ASSERT_EQ(futures[2].wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Answer refused = futures[2].get();
  EXPECT_FALSE(refused.ok);
  // A full queue is reported as internal, distinct from the daemon_unavailable that the dropped
  // call gets further down.
  EXPECT_EQ(json::parse(refused.value)["code"], "internal");
  // The refusal must not disturb the call already queued: it is neither answered nor dropped while
  // the worker is held.
  EXPECT_EQ(futures[1].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "still waiting";
  // Let go: the held call's connection is dropped unanswered, the waiting one is then answered.
  service.stall_request = false;
  Answer first = futures[0].get();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(json::parse(first.value)["code"], "daemon_unavailable");
  // Once the first call has ended, the freed worker takes the waiting one, so a queued call
  // survives the failure of the one before it.
  EXPECT_TRUE(futures[1].get().ok);
}
