// Opening and revealing through the platform: GIO's default application (a recorder made the
// default through the XDG folders) and a stand-in file manager on the session bus. Also the
// executable's start without a display and without a session bus.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "shell_fixture.hpp"
#include "tavo_core/model/uri.hpp"

using namespace tavo_desktop_test;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// org.freedesktop.FileManager1 on the session bus, recording the URIs of ShowItems.
class FakeFileManager {
 public:
  FakeFileManager() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    // The handler is a captureless lambda turned into a plain function pointer, so the object
    // reaches it only through the `this` given as user data at registration. GDBus calls it from
    // the main loop, which therefore has to run while an opener waits for its reply.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeFileManager*>(data);
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &iter, &startup);
          // With `&s` the string stays owned by the message, so it is copied into `shown` and
          // never freed here; the iterator itself is owned and has to be freed.
          const gchar* uri = nullptr;
          while (g_variant_iter_loop(iter, "&s", &uri)) self->shown.emplace_back(uri);
          g_variant_iter_free(iter);
          // ShowItems returns nothing, but the caller still needs this empty reply, or its call
          // would wait until it times out.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is exported before the name is requested, so whoever sees the name owned can
    // already call ShowItems on it.
    id_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0],
                                            &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<FakeFileManager*>(d)->owned = true; },
        nullptr, this, nullptr);
    // The name-acquired callback arrives through the main loop, so `owned` cannot turn true
    // without pumping. After 5 s the constructor gives up and leaves it false, which the test
    // checks.
    pump_until([&] { return owned; }, 5s);
  }
  ~FakeFileManager() {
    // Teardown runs backwards: the name goes first, so that no new caller is directed here, then
    // the object whose handler uses `this`, then the connection. The last pump handles what these
    // steps left queued.
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, id_);
    g_object_unref(bus_);
    pump_for(100ms);
  }
  std::vector<std::string> shown;
  bool owned = false;

 private:
  GDBusConnection* bus_ = nullptr;
  guint id_ = 0, owner_ = 0;
};

}  // namespace

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session().bus) GTEST_SKIP() << "no session bus: " << session().why;
    home = session().home;
    log = dir.path() / "recorded.txt";
    // Each argument becomes one line of the log, printed through `%s`, so a percent sign in a file
    // name is not read as a format.
    write(home / "recorder.sh",
          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n",
          fs::perms::owner_all);
    write(home / "data/applications/recorder.desktop",
          "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (home / "recorder.sh").string() +
              " %U\nMimeType=text/plain;inode/directory;x-scheme-handler/https;application/x-shellscript;\n");
    // Types that could be executed go to the recorder as well: if the opener opened such a file
    // instead of revealing it, an extra line in the log would show it.
    std::string defaults = "[Default Applications]\n";
    for (const char* type :
         {"text/plain", "inode/directory", "x-scheme-handler/https", "x-scheme-handler/http",
          "application/x-shellscript", "application/x-executable", "application/x-desktop"})
      defaults += std::string(type) + "=recorder.desktop\n";
    write(home / "config/mimeapps.list", defaults);
    service = std::make_unique<FakeService>(dir.path() / "tavo.sock");
    // Answers Locate requests only; `std::get` throws for another request and `at` for an id the
    // test did not put in `uris`. The map is read at each request, so a test may fill it after
    // SetUp.
    service->answer = [this](const tavo_ipc::RequestBody& b) -> tavo_ipc::ResponseResult {
      const auto id = std::get<tavo_ipc::request::Locate>(b).item_id;
      return tavo_ipc::response::Located{id, uris.at(id), "t", "file"};
    };
    tavo_daemon::config::Config c;
    c.socket = dir.path() / "tavo.sock";
    app.emplace(std::move(c));
    dispatcher = std::make_unique<tavo_desktop::Dispatcher>(*app, host, tavo_desktop::system_opener());
  }

  // Calls a command while the main loop keeps serving the bus.
  Answer call_pumping(const std::string& name, const json& args) {
    auto out = std::make_shared<std::optional<Answer>>();
    std::mutex m;
    dispatcher->call(name, args, [out, &m](bool ok, std::string v) {
      std::lock_guard l(m);
      *out = Answer{ok, std::move(v)};
    });
    pump_until([&] {
      std::lock_guard l(m);
      return out->has_value();
    });
    std::lock_guard l(m);
    // Without an answer in time the result is a failure with a recognisable text, which can't be
    // mistaken for the "null" of a successful open_item.
    return out->value_or(Answer{false, "<no answer>"});
  }

  // Waits until the log has `at_least` lines, since the recorder runs as a separate process and
  // writes after open_item has answered. The file is read from its start in each round. The result
  // can be shorter after 5 s, or longer when more was already written, so callers compare the
  // whole list.
  std::vector<std::string> recorded(std::size_t at_least) {
    std::vector<std::string> lines;
    pump_until(
        [&] {
          lines.clear();
          std::istringstream in(read(log));
          for (std::string l; std::getline(in, l);) lines.push_back(l);
          return lines.size() >= at_least;
        },
        5s);
    return lines;
  }

  tavo_test::TempDir dir;
  fs::path home, log;
  std::unique_ptr<FakeService> service;
  std::optional<tavo_desktop::App> app;
  RecordingHost host;
  // Declared after the app and the host it is built with, so it is destroyed before both.
  std::unique_ptr<tavo_desktop::Dispatcher> dispatcher;
  std::map<std::int64_t, std::string> uris;
};

// Item 1 is a plain text file, 2 an executable script, 3 a desktop entry and 4 a web address. Only
// 1 and 4 may reach the default application; 2 and 3 must be revealed although the call says
// `reveal: false`. Running either would create the file `ran`.
TEST_F(OpenerTest, OpensRevealsAndNeverRunsWhatCouldRun) {
  const fs::path doc = dir.path() / "a b %$.txt";
  const fs::path tool = dir.path() / "tool.sh";
  const fs::path entry = dir.path() / "x.desktop";
  write(doc, "hello\n");
  write(tool, "#!/bin/sh\ntouch '" + (dir.path() / "ran").string() + "'\n", fs::perms::owner_all);
  write(entry,
        "[Desktop Entry]\nType=Application\nName=x\nExec=touch " + (dir.path() / "ran").string() + "\n");
  // Spells the expected URI as GIO does, independently of `file_uri`, which makes the URIs the
  // service hands out. The space, percent and dollar sign in the first name put the escaping to
  // the test.
  auto gio_uri = [](const fs::path& p) {
    GFile* f = g_file_new_for_path(p.c_str());
    char* u = g_file_get_uri(f);
    std::string s(u);
    g_free(u);
    g_object_unref(f);
    return s;
  };
  uris = {{1, tavo_core::model::file_uri(doc.native())},
          {2, tavo_core::model::file_uri(tool.native())},
          {3, tavo_core::model::file_uri(entry.native())},
          {4, "https://example.com/a?b=1"}};

  FakeFileManager fm;
  ASSERT_TRUE(fm.owned);
  EXPECT_EQ(call_pumping("open_item", json{{"itemId", 1}, {"reveal", false}}).value, "null");
  // GIO hands a local file to the application as its path.
  EXPECT_EQ(recorded(1), std::vector<std::string>{doc.string()});
  EXPECT_EQ(call_pumping("open_item", json{{"itemId", 1}, {"reveal", true}}).value, "null");
  EXPECT_EQ(call_pumping("open_item", json{{"itemId", 2}, {"reveal", false}}).value, "null");
  EXPECT_EQ(call_pumping("open_item", json{{"itemId", 3}, {"reveal", false}}).value, "null");
  // Exactly three reveals in call order: the one asked for, then the script and the desktop entry
  // that were only asked to open.
  EXPECT_EQ(fm.shown, (std::vector<std::string>{gio_uri(doc), gio_uri(tool), gio_uri(entry)}));
  // A web address has no folder to show, so `reveal: true` still opens it, and the recorder's
  // second line is the unchanged address.
  EXPECT_EQ(call_pumping("open_item", json{{"itemId", 4}, {"reveal", true}}).value, "null");
  EXPECT_EQ(recorded(2), (std::vector<std::string>{doc.string(), "https://example.com/a?b=1"}));
  // A launched program would act a little later, so the checks for its absence wait first. Asking
  // for 2 lines returns at once, and the size shows that no third one was added.
  pump_for(300ms);
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
  EXPECT_EQ(recorded(2).size(), 2u);
}

// Nobody owns the file manager's name on the bus here, so revealing falls back to the default
// application for folders, which receives the parent folder and not the file.
TEST_F(OpenerTest, RevealWithoutAFileManagerOpensTheFolder) {
  const fs::path doc = dir.path() / "sub dir" / "n.txt";
  write(doc, "x");
  uris = {{1, tavo_core::model::file_uri(doc.native())}};
  EXPECT_EQ(call_pumping("open_item", json{{"itemId", 1}, {"reveal", true}}).value, "null");
  EXPECT_EQ(recorded(1), std::vector<std::string>{doc.parent_path().string()});
}

TEST(Executable, WithoutADisplayItEndsWith101) {
  tavo_test::TempDir dir;
  const fs::path err = dir.path() / "stderr.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const int null = ::open("/dev/null", O_WRONLY);
    // Standard error goes to a file, not a pipe, so it can be read after the child has ended and
    // nobody has to drain it meanwhile.
    const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 1);
    ::dup2(out, 2);
    execl(TAVO_SORVANTA_EXE, TAVO_SORVANTA_EXE, static_cast<char*>(nullptr));
    // Reached only when exec fails. 127 differs from the expected 101, and `_exit` skips the exit
    // handlers inherited from the test process, which would stop its X server and bus.
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_TRUE(read(err).starts_with("启动 Sorvanta 桌面端失败")) << read(err);
}

TEST(Executable, WithoutASessionBusItStillShowsItsWindow) {
  if (!session().display) GTEST_SKIP() << "no X server: " << session().why;
  tavo_test::TempDir dir;
  // It listens on the same socket path that the child gets in TAVO_SOCKET.
  FakeService service(dir.path() / "tavo.sock");  // the page's status questions end here
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
    ::setenv("TAVO_SOCKET", (dir.path() / "tavo.sock").c_str(), 1);
    ::setenv("TAVO_DB", (dir.path() / "tavo.db").c_str(), 1);
    execl(TAVO_SORVANTA_EXE, TAVO_SORVANTA_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  bool shown = false;
  // Up to 100 rounds with 100 ms between them, so about 10 s plus the time xdotool takes. The
  // anchored name keeps windows with a longer title from matching.
  for (int i = 0; i < 100 && !shown; ++i) {
    shown = run_program({"sh", "-c", "xdotool search --onlyvisible --name '^Sorvanta$' >/dev/null"}) == 0;
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shown);
  // With WNOHANG, 0 means the child has not ended. A window that appeared just before a crash
  // would give the pid here instead.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // still running
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
