// See README.md. Prints figures; never decides pass or fail.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gtk/session.hpp"
#include "gtk/shell.hpp"
#include "tavo_daemon/config.hpp"
#include "tavo_daemon/launch.hpp"
#include "tavo_ipc/client.hpp"

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Returns what `done` says at the end rather than whether time ran out, so a condition met during
// the last iteration still counts as success.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit) {
  // The loop blocks as the application's own does; a timer wakes it to look at `done`.
  const auto end = Clock::now() + limit;
  // With TRUE the iteration sleeps until some source is ready. Without this timer an idle loop
  // could sleep past the limit, or past a condition that depends only on the clock.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (Clock::now() < end && !done()) g_main_context_iteration(nullptr, TRUE);
  // The callback asks to continue each time, so the timer has to be removed here or every call
  // would leave another one waking the loop.
  g_source_remove(tick);
  return done();
}

// Turns the asynchronous evaluation into a blocking call by running the main loop until the
// callback reports. The result is JSON text, so a boolean comes back as true and a string comes
// back with its quotes; a script error or a timeout gives no value.
std::optional<std::string> eval(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::optional<std::string> value;
  } out;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        // A failed evaluation returns null here. `done` is still set below, so the caller stops
        // waiting at once and gets an empty optional.
        if (JSCValue* v =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          char* text = jsc_value_to_json(v, 0);
          o->value = text ? text : "null";
          g_free(text);
          // The finish call passes ownership of the value to the caller, as the JSON conversion
          // does with its text, so both are released here.
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; }, std::chrono::seconds(30));
  return out.value;
}

void report(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  // The index is q times n, rounded down: 10 samples give index 5 for p50 and 9 for p95. The clamp
  // keeps a q of 1 inside the vector.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%-44s n=%zu  p50 %.3f ms  p95 %.3f ms\n", what, ms.size(), at(0.5), at(0.95));
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so at least one round runs.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const auto& session = tavo_desktop_test::session();
  // The session is checked first, so GTK is not initialised when there is no display.
  if (!session.display || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: %s\n", session.why.c_str());
    return 1;
  }
  const auto dir = session.home / "bench";
  std::filesystem::create_directories(dir / "roots");
  ::setenv("TAVO_DB", (dir / "tavo.db").c_str(), 1);
  ::setenv("TAVO_SOCKET", (dir / "tavo.sock").c_str(), 1);
  ::setenv("TAVO_CONFIG", (dir / "config.toml").c_str(), 1);
  ::setenv("TAVO_ROOTS", (dir / "roots").c_str(), 1);
  ::setenv("TAVO_BOOKMARKS", "0", 1);
  ::setenv("TAVO_EMBEDDER", "test", 1);
  auto config = tavo_daemon::config::Config::load();
  if (!config) return 1;
  // The service is started before any timing, so its start-up counts neither in the bare round
  // trips nor in the cold start figures.
  if (auto r = tavo_daemon::ensure_running(*config, TAVO_SORVANTA_EXE); !r) {
    std::fprintf(stderr, "service: %s\n", r.error().full().c_str());
    return 1;
  }
  // Copied out now because the configuration is moved into the App below, while the socket is
  // needed again for the shutdown request.
  const auto socket = config->socket;

  std::vector<double> bare;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    // Each round opens a new connection, so the figure includes connecting and not just the
    // request.
    auto client = tavo_ipc::Client::connect(socket, "tavo-desktop");
    if (client) (void)client->request(tavo_ipc::request::Status{});
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  // Both cold start figures count from here, so they cover building the shell, registering and
  // activating it; the second includes the first.
  const auto t0 = Clock::now();
  tavo_desktop::gtk::ShellOptions options;
  options.app_id = "app.sorvanta.bench";
  options.data_dir = dir / "web";
  options.global_shortcut = false;
  options.executable = TAVO_SORVANTA_EXE;
  tavo_desktop::gtk::Shell shell(tavo_desktop::App(std::move(*config)), std::move(options));
  // GApplication requires registration before activation, so these two calls must keep their
  // order.
  g_application_register(G_APPLICATION(shell.application()), nullptr, nullptr);
  g_application_activate(G_APPLICATION(shell.application()));
  WebKitWebView* view = shell.view("main");
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                   }),
                   &loaded);
  pump_until([&] { return loaded; }, std::chrono::seconds(60));
  const double to_loaded = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // A finished load does not prove that the page's script has set up its channel, so the page is
  // asked until it has. The double negation yields a plain boolean, whose JSON text is exactly
  // "true".
  pump_until([&] { return eval(view, "!!window.__sorvantaShell") == "true"; }, std::chrono::seconds(60));
  const double to_channel = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  // Round trips timed inside the page, with ids far from the page's own.
  const std::string script = R"js(
window.__bench = { times: [], done: false };
(async () => {
  const shell = window.__sorvantaShell;
  const original = shell.reply.bind(shell);
  const waiting = new Map();
  shell.reply = (id, ok, value) => { const w = waiting.get(id); if (w) { waiting.delete(id); w(); } else original(id, ok, value); };
  for (let i = 0; i < ROUNDS; i++) {
    const id = 1e9 + i;
    const t0 = performance.now();
    await new Promise((resolve) => {
      waiting.set(id, resolve);
      window.webkit.messageHandlers.sorvanta.postMessage(JSON.stringify({ kind: 'invoke', id, cmd: 'rpc', args: { body: { type: 'status' } } }));
    });
    window.__bench.times.push(performance.now() - t0);
  }
  window.__bench.done = true;
})();
true;
)js";
  std::string s = script;
  // Puts the count into the loop bound, the only place where the word occurs; 6 is its length. The
  // script wraps the shell's reply function: known bench ids resolve their own promise, others go
  // on to the original.
  s.replace(s.find("ROUNDS"), 6, std::to_string(rounds));
  eval(view, s);
  const auto poll_end = Clock::now() + std::chrono::seconds(300);
  // The script's promise is not awaited by the evaluation, so completion is polled. The 200 ms
  // pause keeps the polling from disturbing the round trips being timed, and the loop still runs
  // meanwhile to carry them.
  while (Clock::now() < poll_end && eval(view, "window.__bench.done") != "true") {
    const auto pause = Clock::now() + std::chrono::milliseconds(200);
    pump_until([&] { return Clock::now() >= pause; }, std::chrono::milliseconds(250));
  }
  std::vector<double> page;
  if (auto times = eval(view, "JSON.stringify(window.__bench.times)")) {
    // Parsed twice because the script already returns JSON text and eval encodes that string
    // again: the outer parse yields the text [1.5,2], the inner one the array.
    for (double t : json::parse(json::parse(*times).get<std::string>())) page.push_back(t);
  }

  std::printf("desktop shell, %d rounds of \"status\"\n", rounds);
  report("bare client (connect, hello, status, close)", bare);
  report("page -> shell -> service -> page", page);
  std::printf("%-44s %.1f ms\n", "cold start to main page loaded", to_loaded);
  std::printf("%-44s %.1f ms\n", "cold start to page shell channel ready", to_channel);

  // The service runs as a separate process, so it is asked to shut down here rather than being
  // left behind by the bench.
  if (auto c = tavo_ipc::Client::connect(socket, "tavo-cli")) (void)c->request(tavo_ipc::request::Shutdown{});
  return 0;
}
