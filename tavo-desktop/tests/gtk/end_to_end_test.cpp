// The whole chain in the real window: the embedded pages, the shell, a relay that records every
// request on its way to the real service (its test embedder) indexing a generated tree, keys
// typed by xdotool and files opened through GIO's default application (a recorder).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "shell_fixture.hpp"
// After gtest: X11's headers define None.
#include <gdk/gdkx.h>

#include "tavo_desktop/small.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_test/child_process.hpp"

using namespace tavo_desktop_test;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sits between the desktop and the service socket: frames from the desktop are recorded and
// passed on whole, the service's bytes go back untouched.
class Relay {
 public:
  Relay(fs::path listen_at, fs::path target) : path_(std::move(listen_at)), target_(std::move(target)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepting_.join();
    std::vector<std::unique_ptr<Link>> links;
    {
      std::lock_guard l(mutex_);
      links.swap(links_);
    }
    for (auto& k : links) {
      ::shutdown(k->desktop.fd(), SHUT_RDWR);
      ::shutdown(k->service.fd(), SHUT_RDWR);
      k->up.join();
      k->down.join();
    }
    ::unlink(path_.c_str());
  }

  // The request bodies recorded so far ({"type": …, …}).
  std::vector<json> requests() {
    std::lock_guard l(mutex_);
    return requests_;
  }
  std::vector<json> searches(std::size_t from = 0) {
    std::vector<json> out;
    auto all = requests();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].value("type", "") == "search") out.push_back(all[i]);
    return out;
  }

 private:
  struct Link {
    tavo_ipc::UnixStream desktop{-1};
    tavo_ipc::UnixStream service{-1};
    std::thread up, down;
  };

  void accept_loop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      auto service = tavo_ipc::UnixStream::connect(target_);
      if (!service) {
        ::close(c);
        continue;
      }
      auto link = std::make_unique<Link>();
      link->desktop = tavo_ipc::UnixStream(c);
      link->service = std::move(*service);
      Link* k = link.get();
      k->up = std::thread([this, k] {
        for (;;) {
          auto body = tavo_ipc::read_frame_bytes(k->desktop);
          if (!body) break;
          json j = json::parse(*body, nullptr, false);
          {
            std::lock_guard l(mutex_);
            requests_.push_back(j.is_object() && j.contains("body") ? j["body"] : j);
          }
          const auto n = static_cast<std::uint32_t>(body->size());
          const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)};
          if (!k->service.write_all(head, 4) || !k->service.write_all(body->data(), body->size())) break;
        }
        ::shutdown(k->service.fd(), SHUT_RDWR);
      });
      k->down = std::thread([k] {
        char buf[64 * 1024];
        for (;;) {
          auto n = k->service.read_some(buf, sizeof buf);
          if (!n || *n == 0 || !k->desktop.write_all(buf, *n)) break;
        }
        ::shutdown(k->desktop.fd(), SHUT_RDWR);
      });
      std::lock_guard l(mutex_);
      links_.push_back(std::move(link));
    }
  }

  fs::path path_, target_;
  int fd_ = -1;
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<json> requests_;
};

// `sorvanta --daemon` with the test embedder, its own data and the tree as its only root.
class Service {
 public:
  Service(const fs::path& dir, const fs::path& root) : dir_(dir) {
    const std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                                    {"XDG_DATA_HOME", (dir / "data").string()},
                                                    {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                    {"TAVO_DB", (dir / "tavo.db").string()},
                                                    {"TAVO_SOCKET", socket().string()},
                                                    {"TAVO_CONFIG", (dir / "config.toml").string()},
                                                    {"TAVO_ROOTS", root.string()},
                                                    {"TAVO_EMBEDDER", "fake"},
                                                    {"TAVO_BOOKMARKS", "0"},
                                                    {"TAVO_LIBRARY_DIR", (dir / "lib").string()},
                                                    {"TAVO_MODELS_DIR", (dir / "models").string()}};
    fs::create_directories(dir / "home");
    pid_ = tavo_test::spawn({TAVO_SORVANTA_EXE, "--daemon"}, env, dir / "stderr.txt");
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    if (!pump_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  fs::path socket() const { return dir_ / "service.sock"; }
  std::string log() const { return read(dir_ / "stderr.txt"); }

  // Whether a search for `query` (asked directly, not through the relay) finds `title`.
  bool finds(const std::string& query, const std::string& title) {
    auto c = tavo_ipc::Client::connect(socket(), "probe", 2s);
    if (!c) return false;
    auto r = c->request(tavo_ipc::request::Search{query, {}, 12});
    if (!r) return false;
    const auto* s = std::get_if<tavo_ipc::response::Search>(&*r);
    if (s == nullptr) return false;
    for (const auto& h : s->hits)
      if (h.title.find(title) != std::string::npos ||
          (!h.uris.empty() && h.uris[0].find(title) != std::string::npos))
        return true;
    return false;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

}  // namespace

class EndToEnd : public ShellTest {};

TEST_F(EndToEnd, TypeOpenQuickSearchAndContinue) {
  if (!session().bus) GTEST_SKIP() << "no session bus: " << session().why;
  service.reset();  // the stand-in of the fixture is not used here
  const fs::path home = session().home;

  // A mixed tree: the target among notes, code and folders whose words it shares.
  const fs::path root = dir.path() / "tree";
  const fs::path target = root / "projects" / "quasarledger.txt";
  write(target, "quasarledger: what the observatory spent.\n");
  for (int i = 0; i < 30; ++i) {
    write(root / fmt::format("notes/n{:02}/note-{}.md", i % 5, i),
          fmt::format("# Note {}\n\nThe ledger of week {} mentions stars and budgets.\n", i, i));
    write(root / fmt::format("src/mod{}.cpp", i), fmt::format("int value{}() {{ return {}; }}\n", i, i));
  }

  // Opening goes to the recorder, the default application for every type involved.
  const fs::path opened = dir.path() / "opened.txt";
  write(home / "recorder.sh",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + opened.string() + "'; done\n",
        fs::perms::owner_all);
  write(home / "data/applications/recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (home / "recorder.sh").string() +
            " %U\nMimeType=text/plain;inode/directory;\n");
  write(home / "config/mimeapps.list",
        "[Default Applications]\ntext/plain=recorder.desktop\ninode/directory=recorder.desktop\n");

  const fs::path service_dir = dir.path() / "service";
  fs::create_directories(service_dir);
  Service real(service_dir, root);
  ASSERT_TRUE(pump_until([&] { return real.finds("quasarledger", "quasarledger"); }, 60s)) << real.log();
  Relay relay(dir.path() / "tavo.sock", real.socket());

  ASSERT_TRUE(tavo_desktop::finish_onboarding());
  {
    tavo_daemon::config::Config c;
    c.db = service_dir / "tavo.db";
    c.socket = dir.path() / "tavo.sock";
    tavo_desktop::gtk::ShellOptions options;
    options.app_id = "app.sorvanta.e2e" + std::to_string(::getpid());
    options.data_dir = dir.path() / "web";
    options.global_shortcut = true;
    options.executable = TAVO_SORVANTA_EXE;  // never started: the relay answers for the service
    shell = std::make_unique<tavo_desktop::gtk::Shell>(tavo_desktop::App(std::move(c)), std::move(options));
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(shell->application()), nullptr, &error))
        << (error ? error->message : "");
    g_application_activate(G_APPLICATION(shell->application()));
  }

  auto view = [&](const char* label) { return shell->view(label); };
  auto js = [&](const char* label, const std::string& script) {
    WebKitWebView* v = view(label);
    return v ? eval(v, script).value_or("") : std::string();
  };
  auto field_ready = [&](const char* label) {
    return pump_until([&] { return js(label, "document.activeElement?.tagName === 'INPUT'") == "true"; },
                      20s);
  };
  auto hit_texts = [&](const char* label) {
    auto v = json::parse(js(label,
                            "JSON.stringify([...document.querySelectorAll('[data-testid=hit]')]"
                            ".map((e) => e.textContent))"),
                         nullptr, false);
    return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : json();
  };
  auto shows = [&](const char* label, const std::string& text) {
    return pump_until(
        [&] {
          json hits = hit_texts(label);
          if (!hits.is_array()) return false;
          for (const auto& h : hits)
            if (h.is_string() && h.get<std::string>().find(text) != std::string::npos) return true;
          return false;
        },
        10s);
  };
  auto point_at = [&](const char* label) {
    GtkWindow* w = shell->window(label);
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    int x = 0, y = 0;
    gdk_window_get_origin(g, &x, &y);
    // Without a window manager the X focus follows the pointer.
    run_program({"xdotool", "mousemove", std::to_string(x + gdk_window_get_width(g) / 2),
                 std::to_string(y + gdk_window_get_height(g) / 2)});
    run_program({"xdotool", "windowfocus", "--sync", std::to_string(GDK_WINDOW_XID(g))});
    pump_for(200ms);
  };
  auto keys = [](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_program(args);
  };
  auto recorded = [&] {
    std::vector<std::string> lines;
    std::istringstream in(read(opened));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };

  ASSERT_TRUE(field_ready("main")) << "the search page did not come up";
  point_at("main");

  // Whether the last search sent after request `before` is for `query`, within ten seconds.
  const auto searched_last = [&](std::size_t before, std::string_view query) {
    return pump_until(
        [&] {
          const auto s = relay.searches(before);
          return !s.empty() && s.back().value("query", "") == query;
        },
        10s);
  };
  struct Step {
    std::string what;
    std::function<void()> act;
    std::function<void(std::size_t requests_before)> check;
  };
  const std::vector<Step> steps = {
      {"typing a name in the main window searches for it and shows the hit",
       [&] {
         keys({"type", "--delay", "1", "quasarledger"});
       },
       [&](std::size_t before) {
         EXPECT_TRUE(shows("main", "quasarledger")) << hit_texts("main");
         // The hits of a prefix may show before the whole name is searched: wait for that search,
         // then long enough for a late one to arrive.
         EXPECT_TRUE(searched_last(before, "quasarledger"));
         pump_for(600ms);
         // The page searches once the typing has paused for its wait (timed exactly in the page's
         // own tests). A real window on a loaded machine can stall between two keys for longer
         // than that, so an earlier search for what was typed so far is allowed; the last one is
         // the whole name and none is for anything else.
         auto s = relay.searches(before);
         ASSERT_FALSE(s.empty());
         for (const auto& r : s)
           EXPECT_TRUE(std::string_view("quasarledger").starts_with(r.value("query", "?"))) << json(s);
         EXPECT_EQ(s.back().value("query", ""), "quasarledger") << json(s);
       }},
      {"Enter opens the file with the default application",
       [&] {
         keys({"key", "Return"});
       },
       [&](std::size_t) {
         // GIO hands a local file to the application as its path.
         EXPECT_TRUE(pump_until([&] { return !recorded().empty(); }, 10s));
         EXPECT_EQ(recorded(), std::vector<std::string>{target.string()});
       }},
      {"clearing the field sends no search",
       [&] {
         keys({"key", "ctrl+a", "BackSpace"});
       },
       [&](std::size_t before) {
         EXPECT_TRUE(
             pump_until([&] { return js("main", "document.querySelector('input')?.value") == "\"\""; }));
         pump_for(600ms);
         EXPECT_EQ(relay.searches(before).size(), 0u) << json(relay.searches(before));
       }},
      {"Alt+Space's window searches with limit 12",
       [&] {
         keys({"mousemove", "700", "300"});
         keys({"key", "alt+space"});
         ASSERT_TRUE(pump_until([&] { return visible("quick"); }, 5s)) << "no quick window";
         ASSERT_TRUE(field_ready("quick"));
         point_at("quick");
         // Typed in one burst, so a loaded machine cannot stretch a gap between two keys past
         // the page's wait before it searches (the wait itself is timed in the page's own tests).
         keys({"type", "--delay", "1", "quasarledger"});
       },
       [&](std::size_t before) {
         EXPECT_TRUE(shows("quick", "quasarledger")) << hit_texts("quick");
         EXPECT_TRUE(searched_last(before, "quasarledger"));
         pump_for(400ms);
         // As in the main window: a stall between two keys may add a search for a prefix.
         auto s = relay.searches(before);
         ASSERT_FALSE(s.empty());
         for (const auto& r : s) {
           EXPECT_TRUE(std::string_view("quasarledger").starts_with(r.value("query", "?"))) << json(s);
           EXPECT_EQ(r.value("limit", 0), 12) << json(s);
         }
         EXPECT_EQ(s.back().value("query", ""), "quasarledger") << json(s);
       }},
      {"Tab continues the query in the main window",
       [&] {
         keys({"key", "Tab"});
       },
       [&](std::size_t before) {
         EXPECT_TRUE(pump_until([&] { return visible("main"); }, 5s));
         EXPECT_TRUE(pump_until(
             [&] { return js("main", "document.querySelector('input')?.value") == "\"quasarledger\""; }));
         EXPECT_TRUE(shows("main", "quasarledger")) << hit_texts("main");
         // The main page's own search (the quick window's has limit 12).
         bool asked = false;
         for (const auto& s : relay.searches(before))
           asked = asked || (s.value("query", "") == "quasarledger" && s.value("limit", 0) != 12);
         EXPECT_TRUE(asked) << json(relay.searches(before));
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t before = relay.requests().size();
    step.act();
    if (HasFatalFailure()) return;
    step.check(before);
    if (HasFatalFailure()) return;
  }
  shell.reset();
  pump_for(100ms);
}
