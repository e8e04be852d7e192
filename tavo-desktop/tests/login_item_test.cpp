// The autostart entry: round trips through GLib's own reader, hostile paths, the commands.
#include "tavo_desktop/login_item.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace tavo_desktop;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The argv a desktop environment runs: the key file's value, field codes expanded ("%%" → "%"),
// then split by the shell quoting rules the Desktop Entry format uses.
std::vector<std::string> exec_argv(const fs::path& entry) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  // When loading or parsing fails the result stays empty, so the caller sees a mismatch in its
  // comparison.
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // This call already undoes the key file's own backslash escapes, the first of the three
    // layers. It gives null for a missing key, which the loop condition and g_free both accept.
    char* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    std::string expanded;
    for (const char* p = exec; p && *p; ++p) {
      // Stepping onto the second sign appends a single "%": "100%%/s%%u" becomes "100%/s%u".
      if (*p == '%' && p[1] == '%') ++p;
      expanded += *p;
    }
    g_free(exec);
    int argc = 0;
    char** argv = nullptr;
    if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
      for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
      g_strfreev(argv);
    }
  }
  g_key_file_unref(kf);
  return out;
}

}  // namespace

TEST(LoginItem, HostilePathsReadBackToTheSameArgv) {
  tavo_test::TempDir dir;
  // The "autostart" folder is not created here, so the first set call has to make it.
  const fs::path entry = dir.path() / "autostart" / std::string(login_item::ENTRY_NAME);
  // The paths cover each layer of quoting: spaces, both kinds of quotes, percent signs, shell
  // expansions, backslashes, shell operators and non-ASCII text.
  for (const std::string exe :
       {"/usr/bin/sorvanta", "/opt/My Apps/sorvanta", "/o/it's \"q\"/s", "/o/100%/s%u", "/o/$HOME/`id`/s",
        "/o/back\\slash/s", "/o/(x);|&<>*?#~/s", "/o/中文 路径/s"}) {
    SCOPED_TRACE(exe);
    // Every round writes to the same entry, so from the second on this also checks that an
    // existing file is fully replaced.
    auto r = login_item::set(entry, exe, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "enabled");
    EXPECT_EQ(exec_argv(entry), (std::vector<std::string>{exe, "--daemon"}));
  }
  EXPECT_EQ(login_item::set(entry, "/usr/bin/sorvanta", false).value_or("?"), "not_registered");
  EXPECT_FALSE(fs::exists(entry));
  // Disabling again with no file left is a success, not an error. The "?" would turn an error into
  // a mismatch.
  EXPECT_EQ(login_item::set(entry, "/usr/bin/sorvanta", false).value_or("?"), "not_registered");
}

TEST(LoginItem, ControlCharactersAreRefusedAndNothingIsWritten) {
  tavo_test::TempDir dir;
  const fs::path entry = dir.path() / "autostart" / std::string(login_item::ENTRY_NAME);
  // A newline would end the Exec value and begin a new line of the key file. Tab and DEL are
  // refused under the same rule.
  for (const std::string exe : std::vector<std::string>{"/o/new\nline/s", "/o/tab\t/s", "/o/\x7f/s"}) {
    auto r = login_item::set(entry, exe, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "可执行文件路径含控制字符，不能写入开机自启项");
  }
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(login_item::status(entry), "not_registered");
}

TEST(LoginItem, CommandsRoundTripUnderXdgConfigHome) {
  tavo_test::TempDir dir;
  // Declared before the app and dispatcher, the guard is destroyed after them, so they see the
  // changed variable for their whole life.
  tavo_desktop_test::EnvGuard env;
  env.set("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  // The app is built from a string instead of a Config and no service is running; the login item
  // commands must work all the same.
  App app(std::string("broken"));
  tavo_desktop_test::RecordingHost host;
  tavo_desktop_test::RecordingOpener opener;
  Dispatcher d(app, host, opener, 1, 4);
  d.set_executable("/opt/sorvanta app/sorvanta");
  using tavo_desktop_test::call;
  EXPECT_EQ(call(d, "login_item_status", json::object()).value, "\"not_registered\"");
  EXPECT_EQ(call(d, "set_login_item", json{{"enabled", true}}).value, "\"enabled\"");
  EXPECT_EQ(call(d, "login_item_status", json::object()).value, "\"enabled\"");
  // The path is spelled out in full to pin where the entry lands below XDG_CONFIG_HOME.
  const fs::path entry = dir.path() / "cfg/autostart/app.sorvanta.daemon.desktop";
  EXPECT_TRUE(login_item::installed(entry));
  EXPECT_EQ(exec_argv(entry), (std::vector<std::string>{"/opt/sorvanta app/sorvanta", "--daemon"}));
  // The entry is removed first, so that the final check can show the refused path wrote nothing.
  EXPECT_EQ(call(d, "set_login_item", json{{"enabled", false}}).value, "\"not_registered\"");
  d.set_executable("/bad\npath");
  tavo_desktop_test::Answer bad = call(d, "set_login_item", json{{"enabled", true}});
  // A failure arrives as a JSON object with a code, whereas the successes above are bare JSON
  // strings.
  EXPECT_EQ(json::parse(bad.value)["code"], "login_item_failed");
  EXPECT_FALSE(login_item::installed(entry));
}
