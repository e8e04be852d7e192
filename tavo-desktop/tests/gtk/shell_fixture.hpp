// One shell in the test process, its pages from a small test asset table, the service a
// stand-in, and helpers that run the main loop until something holds.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "../support.hpp"
#include "gtk/session.hpp"
#include "gtk/shell.hpp"
#include "tavo_test/child_process.hpp"
#include "tavo_test/temp_dir.hpp"

namespace tavo_desktop_test {

// The whole file; empty when it cannot be read.
inline std::string read(const std::filesystem::path& p) {
  return tavo_test::read_text(p);
}

// Writes `text` to `p` (making its folder) and sets its permissions.
inline void write(const std::filesystem::path& p, const std::string& text,
                  std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  std::filesystem::permissions(p, perms);
}

// Iterates the main loop until `done` holds or `limit` passes.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  // The steady clock keeps the limit unaffected by changes of the system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    // Handles everything that is ready without blocking, then sleeps 5 ms so the wait does not
    // take a whole core. `done` is not asked between two events, only after the queue has run
    // empty.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the limit, for what the final iteration brought about. `done` may itself
  // pump, as `eval` does, so a wait can outlast its limit: an `eval` begun at 14.9 s of 15 can
  // take 10 s more, and this call another 10.
  return done();
}

inline void pump_for(std::chrono::milliseconds d) {
  // The condition never holds, so the full time passes with events being handled. Tests use it to
  // give something unwanted the chance to happen.
  pump_until([] { return false; }, d);
}

// Runs a script in the page; its value as JSON text, or none.
inline std::optional<std::string> eval(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::optional<std::string> value;
  };
  auto out = std::make_shared<Out>();
  // The callback owns this heap-allocated shared_ptr and deletes it. If `eval` gives up after 10 s
  // and returns, a late result still finds a living `Out`, which goes away with the last of the
  // two owners.
  auto* keep = new std::shared_ptr<Out>(out);
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<Out>*>(data);
        // Null when the script threw or could not be run; the value then stays empty, which
        // callers see exactly as they see a timeout.
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (v != nullptr) {
          // The result is JSON text, so a page string keeps its quotes: `typeof x` gives
          // "\"undefined\"", with the quotes inside, while `true` gives plain true. A value
          // without a JSON form, such as undefined itself, has no text here and is replaced by the
          // bare word.
          char* json = jsc_value_to_json(v, 0);
          (*holder)->value = json ? std::string(json) : std::string("undefined");
          g_free(json);
          g_object_unref(v);
        }
        (*holder)->done = true;
        delete holder;
      },
      keep);
  pump_until([&] { return out->done; }, std::chrono::seconds(10));
  return out->value;
}

inline bool page_ready(WebKitWebView* view) {
  // The page's script sets `ready` in its last statement, so once it is true `post`, `nextId` and
  // the reply functions exist. While the page is still loading the comparison simply fails and is
  // tried again.
  return view != nullptr && pump_until([&] { return eval(view, "window.ready === true") == "true"; });
}

inline std::string page_uri(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

// Calls a command from the page through the real message channel; the page's recorded answer
// {"ok": …, "value": …}.
inline nlohmann::json invoke_from(WebKitWebView* view, const std::string& message_js) {
  // `post` returns the message's id at once, for example 3; the answer comes later and is polled
  // below. A message without an id has no answer to look up and should be sent with `eval`
  // instead.
  auto id = eval(view, "post(" + message_js + ")");
  if (!id) return nullptr;
  nlohmann::json out;
  pump_until([&] {
    // The answer is encoded twice, by JSON.stringify in the page and again by `eval`, hence the
    // two parses. Before a reply the inner text is "null", which is no object, so polling goes on;
    // after the time limit the caller gets a value that is no object.
    auto v = eval(view, "JSON.stringify(window.answers[" + *id + "] ?? null)");
    if (!v) return false;
    auto text = nlohmann::json::parse(*v, nullptr, false);
    if (text.is_string()) out = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
    return out.is_object();
  });
  return out;
}

inline nlohmann::json invoke(WebKitWebView* view, const std::string& cmd,
                             const std::string& args_json = "{}") {
  // The command name is quoted as JSON, but `args_json` is pasted in as JavaScript source, so
  // unquoted keys such as `{itemId: 7}` work.
  return invoke_from(view, "{kind:'invoke', id: nextId(), cmd: " + nlohmann::json(cmd).dump() +
                               ", args: " + args_json + "}");
}

inline tavo_desktop::gtk::AssetLookup test_assets() {
  // The inline script in the page leaves a mark if it is allowed to run, which the policy test
  // looks for. All working code is in the separate script: `reply` files an answer under its
  // message id, where `invoke_from` looks, and `emit` appends a name and payload pair, which
  // `events` reads.
  return [](std::string_view path) -> std::optional<tavo_desktop::gtk::Served> {
    if (path == "/" || path == "/index.html")
      return tavo_desktop::gtk::Served{
          "text/html; charset=utf-8",
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title><script "
          "src=\"/test.js\"></script>"
          "</head><body><p>test page</p><script>window.inlineRan = true;</script></body></html>"};
    if (path == "/test.js")
      return tavo_desktop::gtk::Served{"text/javascript", R"js(
window.events = [];
window.answers = {};
let counter = 1;
window.nextId = () => counter++;
window.__sorvantaShell = {
  reply(id, ok, value) { window.answers[id] = { ok, value }; },
  emit(name, payload) { window.events.push([name, payload]); },
};
window.post = (msg) => { window.webkit.messageHandlers.sorvanta.postMessage(JSON.stringify(msg)); return msg.id; };
window.ready = true;
)js"};
    return std::nullopt;
  };
}

// Runs a real shell inside the test process without g_application_run: the main loop turns only
// while a helper pumps it, so each expected effect needs a `pump_until` or an `eval`. A test calls
// `start` first, as SetUp only prepares the service.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Session& s = session();
    if (!s.display) GTEST_SKIP() << "no X server could be started: " << s.why;
    // Unlike gtk_init, this reports an unusable display instead of ending the process, so the test
    // can be skipped.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open the display";
    service = std::make_unique<FakeService>(dir.path() / "tavo.sock");
  }
  void TearDown() override {
    // The shell goes first, and its leftover events are handled while the service and the folder
    // still exist.
    shell.reset();
    pump_for(std::chrono::milliseconds(50));
  }

  // Starts the shell as the first instance would: registered and activated.
  void start(std::string app_id = "", bool shortcut = false) {
    // Pid and counter make each application id unique. With an id already owned on the bus,
    // registering would make this process a remote of the other instance, and activation would go
    // there.
    static std::atomic<int> n{0};
    tavo_daemon::config::Config c;
    c.db = dir.path() / "tavo.db";
    c.socket = dir.path() / "tavo.sock";
    tavo_desktop::gtk::ShellOptions options;
    options.app_id = app_id.empty()
                         ? "app.sorvanta.test" + std::to_string(::getpid()) + "n" + std::to_string(n++)
                         : app_id;
    options.assets = test_assets();
    options.data_dir = dir.path() / "web";
    options.global_shortcut = shortcut;
    options.executable = TAVO_SORVANTA_EXE;
    shell = std::make_unique<tavo_desktop::gtk::Shell>(tavo_desktop::App(std::move(c)), std::move(options));
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(shell->application()), nullptr, &error))
        << (error ? error->message : "");
    g_application_activate(G_APPLICATION(shell->application()));
    ASSERT_TRUE(page_ready(shell->view("main")));
  }

  bool visible(const char* label) {
    // A destroyed window counts as not visible, just like a hidden one; tests that care about the
    // difference also ask for the window itself.
    GtkWindow* w = shell->window(label);
    return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w));
  }

  nlohmann::json events(const char* label) {
    auto v = eval(shell->view(label), "JSON.stringify(window.events)");
    return v ? nlohmann::json::parse(nlohmann::json::parse(*v).get<std::string>()) : nlohmann::json();
  }

  tavo_test::TempDir dir;
  std::unique_ptr<FakeService> service;
  std::unique_ptr<tavo_desktop::gtk::Shell> shell;
};

}  // namespace tavo_desktop_test
