// The window layer under a real X server: pages, the message channel, windows, menu keys and
// the global shortcut.
#include "shell_fixture.hpp"
// After gtest: X11's headers define None.
#include <gdk/gdkx.h>
#include <signal.h>
#include <sys/wait.h>

#include "tavo_desktop/windows.hpp"

using namespace tavo_desktop_test;
using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(ShellTest, PageIsServedWithThePolicyAndCallsCommandsThroughTheHandler) {
  start();
  WebKitWebView* main = shell->view("main");
  EXPECT_EQ(page_uri(main), "app://localhost/index.html");
  // The page policy forbids inline scripts: the served header was applied.
  EXPECT_EQ(eval(main, "typeof window.inlineRan"), "\"undefined\"");

  // A round trip through every step of the channel: the page posts, the shell replies, and the
  // reply is found under the message's id.
  EXPECT_EQ(invoke(main, "app_version"), (json{{"ok", true}, {"value", "1.0.2"}}));
  service->answer = [](const tavo_ipc::RequestBody&) {
    return tavo_ipc::ResponseResult(tavo_ipc::IpcError::make("not_ready", "daemon 正在启动", true));
  };
  // Only code and message reach the page; the third argument given to `make` does not appear in
  // the answer.
  EXPECT_EQ(invoke(main, "rpc", "{body: {type: 'status'}}"),
            (json{{"ok", false}, {"value", {{"code", "not_ready"}, {"message", "daemon 正在启动"}}}}));

  struct Refused {
    std::string cmd, args, says;
  };
  // A wrong argument type, a missing argument, a name in the wrong case and an unknown name. The
  // service still answers with the error above, which reaches the page as an object, so a plain
  // string shows that the refusal did not come from there.
  for (const Refused& r : {Refused{"open_item", "{itemId: '7', reveal: false}", "invalid args `itemId`"},
                           Refused{"open_item", "{itemId: 7}", "invalid args `reveal`"},
                           Refused{"Open_item", "{itemId: 7, reveal: false}", "not found"},
                           Refused{"no_such_command", "{}", "not found"}}) {
    json a = invoke(main, r.cmd, r.args);
    SCOPED_TRACE(r.cmd + " " + r.args);
    EXPECT_EQ(a["ok"], false);
    ASSERT_TRUE(a["value"].is_string()) << a;
    EXPECT_NE(a["value"].get<std::string>().find(r.says), std::string::npos) << a;
  }
  // Window operations other than hide and drag.
  for (const char* op : {"show", "close", "setPosition", "maximize"}) {
    json a = invoke_from(main, std::string("{kind: '") + op + "', id: nextId()}");
    EXPECT_EQ(a, (json{{"ok", false}, {"value", std::string("window operation not allowed: ") + op}}));
  }
  EXPECT_TRUE(visible("main"));
  // Sent through `eval` because the message has no id and so no answer to wait for; the hidden
  // window is the only evidence.
  eval(main, "post({kind: 'hide'})");
  EXPECT_TRUE(pump_until([&] { return !visible("main"); }));
}

TEST_F(ShellTest, ViewsStayOnTheEmbeddedPages) {
  start();
  WebKitWebView* main = shell->view("main");
  eval(main, "location.href = 'https://example.com/'");
  // `window.open` gives null when no window is made. The result is kept on `window`, so reading it
  // later also proves that the document was not replaced.
  eval(main, "window.opened = window.open('app://localhost/index.html') === null");
  eval(main,
       "const f = document.createElement('iframe'); f.src = 'https://example.com/'; "
       "document.body.appendChild(f)");
  // Nothing visible marks a refused navigation, so the test allows half a second for a wrong one
  // to take place.
  pump_for(500ms);
  EXPECT_EQ(page_uri(main), "app://localhost/index.html");
  EXPECT_EQ(eval(main, "window.opened"), "true");
  EXPECT_EQ(eval(main, "window.ready"), "true");  // the same document: nothing navigated

  // Content for any other address is refused too: the document stays the embedded page, the only
  // one whose messages the shell serves.
  webkit_web_view_load_html(main, "<p>evil</p>", "https://evil.example/");
  webkit_web_view_load_uri(main, "file:///etc/passwd");
  pump_for(500ms);
  EXPECT_EQ(eval(main, "location.href"), "\"app://localhost/index.html\"");
  // The message channel must still work after the refused loads, not just the address look right.
  EXPECT_EQ(invoke(main, "app_version"), (json{{"ok", true}, {"value", "1.0.2"}}));
}

TEST_F(ShellTest, CloseHidesAndFullScreenCloseRecreatesWithRestore) {
  start();
  gtk_window_close(shell->window("main"));
  EXPECT_TRUE(pump_until([&] { return !visible("main"); }));
  // Closing only hid the window: the object is still there, so `restore_main` shows the same page
  // again.
  ASSERT_NE(shell->window("main"), nullptr);
  shell->restore_main();
  EXPECT_TRUE(pump_until([&] { return visible("main"); }));
  EXPECT_EQ(page_uri(shell->view("main")), "app://localhost/index.html");

  // In full screen, closing destroys the window instead of hiding it, so the wait is for the
  // window to be gone and not merely invisible.
  shell->set_main_full_screen_for_test(true);
  gtk_window_close(shell->window("main"));
  EXPECT_TRUE(pump_until([&] { return shell->window("main") == nullptr; }));
  // The application holds itself: it is still registered and running.
  EXPECT_TRUE(g_application_get_is_registered(G_APPLICATION(shell->application())));
  // With no main window, a new one is made and the query travels in its address, form-encoded: "a
  // b" becomes `a+b`. The empty event list confirms that it is not delivered a second time as an
  // event.
  shell->continue_in_window("a b");
  ASSERT_TRUE(page_ready(shell->view("main")));
  EXPECT_EQ(page_uri(shell->view("main")), "app://localhost/index.html?restore=1&q=a+b");
  EXPECT_EQ(events("main"), json::array());

  // Now the window exists, so the query comes as an event with its text unencoded and the page is
  // not reloaded.
  shell->continue_in_window("x y");
  EXPECT_TRUE(pump_until([&] {
    return events("main") == json::array({json::array({"sorvanta:query", "x y"})});
  }));
}

TEST_F(ShellTest, PreviewShowsTheMainWindowAndTellsItsPage) {
  start();
  gtk_window_close(shell->window("main"));
  ASSERT_TRUE(pump_until([&] { return !visible("main"); }));
  std::thread worker([&] { shell->preview(42); });  // as the command worker calls it
  // The main loop has to turn on this thread while the worker is inside `preview`, so the join
  // comes after the wait. Joining first would stop the loop that shows the window.
  EXPECT_TRUE(pump_until([&] { return visible("main"); }));
  worker.join();
  EXPECT_TRUE(pump_until([&] {
    return events("main") == json::array({json::array({"sorvanta:preview", {{"itemId", 42}}})});
  }));
}

TEST_F(ShellTest, SettingsWindowSectionsAndInlineWhenFullScreen) {
  start();
  ASSERT_TRUE(shell->show_settings(std::string("privacy")));
  ASSERT_TRUE(page_ready(shell->view("settings")));
  EXPECT_EQ(page_uri(shell->view("settings")), "app://localhost/index.html?view=settings&section=privacy");
  // The first section came in the address. Later ones arrive as a DOM event, which this listener
  // copies into `events` to make them readable from here.
  eval(shell->view("settings"),
       "window.addEventListener('sorvanta:settings-section', (e) => window.events.push(['section', "
       "e.detail]))");
  gtk_window_close(shell->window("settings"));
  EXPECT_TRUE(pump_until([&] { return !visible("settings"); }));
  // The window was only hidden, so its page and the listener survive, and the new section reaches
  // the same document.
  ASSERT_TRUE(shell->show_settings(std::string("model")));
  EXPECT_TRUE(visible("settings"));
  EXPECT_TRUE(pump_until([&] {
    return events("settings") == json::array({json::array({"section", "model"})});
  }));
  ASSERT_TRUE(shell->show_settings(std::string("nonsense")));
  // An unknown section still shows the window and returns true, but sends nothing: the count stays
  // at the one event for "model".
  EXPECT_EQ(events("settings").size(), 1u);

  shell->set_main_full_screen_for_test(true);
  // While the main window is in full screen the settings open inside its page, so the event goes
  // to "main" and the separate window stays hidden.
  ASSERT_TRUE(shell->show_settings(std::string("claude")));
  EXPECT_FALSE(visible("settings"));
  EXPECT_TRUE(pump_until([&] {
    return events("main") == json::array({json::array({"sorvanta:settings-inline", "claude"})});
  }));
  shell->set_main_full_screen_for_test(false);

  // Unknown section on a fresh settings window.
  gtk_widget_destroy(GTK_WIDGET(shell->window("settings")));
  // Section names are case-sensitive: "Privacy" is unknown, so the new window opens without a
  // section in its address.
  ASSERT_TRUE(shell->show_settings(std::string("Privacy")));
  ASSERT_TRUE(page_ready(shell->view("settings")));
  EXPECT_EQ(page_uri(shell->view("settings")), "app://localhost/index.html?view=settings");
}

TEST_F(ShellTest, MenuActionsAndAccelerators) {
  start();
  GtkApplication* app = shell->application();
  auto accels = [&](const char* action) {
    // The returned array and its strings belong to the caller, hence the copies and g_strfreev.
    gchar** keys = gtk_application_get_accels_for_action(app, action);
    std::vector<std::string> out;
    for (gchar** k = keys; k && *k; ++k) out.emplace_back(*k);
    g_strfreev(keys);
    return out;
  };
  EXPECT_EQ(accels("app.settings"), std::vector<std::string>{"<Primary>comma"});
  EXPECT_EQ(accels("app.quit"), std::vector<std::string>{"<Primary>q"});
  for (const char* a : {"settings", "feedback", "about", "quit", "toggle-quick"})
    EXPECT_TRUE(g_action_map_lookup_action(G_ACTION_MAP(app), a)) << a;

  // Ctrl+, typed into the main window opens the settings.
  GtkWindow* main = shell->window("main");
  const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(main)));
  // The focus is set explicitly by X window id, since xdotool sends keys to the focused window;
  // the pump after it lets GTK handle the focus change before the key arrives.
  run_program({"xdotool", "windowfocus", "--sync", std::to_string(xid)});
  pump_for(200ms);
  run_program({"xdotool", "key", "--clearmodifiers", "ctrl+comma"});
  EXPECT_TRUE(pump_until([&] { return visible("settings"); }, 5s));

  g_action_group_activate_action(G_ACTION_GROUP(app), "feedback", nullptr);
  EXPECT_TRUE(pump_until([&] {
    // The whole list is compared, so this also shows that opening the settings by key sent the
    // main page no event.
    return events("main") == json::array({json::array({"sorvanta:feedback", nullptr})});
  }));
}

TEST_F(ShellTest, AltSpaceTogglesTheQuickWindowAtItsPlaceAndFocusLossHidesIt) {
  start("", true);
  // Without a window manager the X focus follows the pointer: keep it where the panel appears.
  run_program({"xdotool", "mousemove", "700", "300"});
  auto alt_space = [] { run_program({"xdotool", "key", "alt+space"}); };
  alt_space();
  ASSERT_TRUE(pump_until([&] { return visible("quick"); }, 5s)) << "Alt+Space was not delivered to the grab";
  ASSERT_TRUE(page_ready(shell->view("quick")));
  EXPECT_EQ(page_uri(shell->view("quick")), "app://localhost/index.html?view=quick");
  int x = 0, y = 0;
  // Lets the window reach its place before its origin is read.
  pump_for(200ms);
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell->window("quick"))), &x, &y);
  GdkRectangle area;
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
  const auto want = tavo_desktop::windows::quick_position({area.x, area.y, area.width, area.height});
  EXPECT_EQ(x, want.x);
  EXPECT_EQ(y, want.y);
  // The expected point above comes from the same function the layout uses, so on the 1440x900
  // screen that Xvfb is started with the result is also pinned to fixed numbers. A DISPLAY given
  // from outside may have another size.
  if (area.width == 1440 && area.height == 900) {
    EXPECT_EQ(want, (tavo_desktop::windows::Point{380, 180}));
  }
  EXPECT_TRUE(pump_until([&] {
    json e = events("main");
    // Only the last event is compared, because others may have come before it.
    return e.is_array() && !e.empty() && e.back() == json::array({"sorvanta:quick-shown", nullptr});
  }));

  alt_space();
  EXPECT_TRUE(pump_until([&] { return !visible("quick"); }, 5s));

  alt_space();
  ASSERT_TRUE(pump_until([&] { return visible("quick"); }, 5s));
  // The quick window must hold the focus before it can lose it, so it is focused first and given
  // time to notice.
  run_program({"xdotool", "windowfocus", "--sync",
               std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(shell->window("quick")))))});
  pump_for(200ms);
  // Focus moves to the main window: the quick window hides itself.
  run_program({"xdotool", "windowfocus", "--sync",
               std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(shell->window("main")))))});
  EXPECT_TRUE(pump_until([&] { return !visible("quick"); }, 5s));
}

TEST_F(ShellTest, SecondLaunchRestoresTheFirstInstancesMainWindow) {
  if (!session().bus) GTEST_SKIP() << "no session bus: " << session().why;
  // The real application id, not a generated one, because the executable started below must find
  // this instance under it on the bus.
  start(std::string(tavo_desktop::APP_ID));
  gtk_window_close(shell->window("main"));
  ASSERT_TRUE(pump_until([&] { return !visible("main"); }));
  const pid_t pid = ::fork();
  if (pid == 0) {
    execl(TAVO_SORVANTA_EXE, TAVO_SORVANTA_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  // -1 does not decode as a normal exit, so if the child never ends the check after the wait fails
  // too.
  int status = -1;
  // The second process hands its launch over to this one through the bus, so the main loop must
  // turn while waiting; a blocking waitpid would leave both waiting. The predicate holds as soon
  // as the child is reaped, so it is not reaped twice.
  EXPECT_TRUE(pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(pump_until([&] { return visible("main"); }));

  // The action a desktop shortcut calls where no key grab works.
  const pid_t call = ::fork();
  if (call == 0) {
    // The object path is the application id with its dots turned into slashes. The two empty
    // containers are the action's parameters and the platform data.
    execlp("gdbus", "gdbus", "call", "--session", "--dest", "app.sorvanta.desktop", "--object-path",
           "/app/sorvanta/desktop", "--method", "org.freedesktop.Application.ActivateAction", "toggle-quick",
           "[]", "{}", static_cast<char*>(nullptr));
    _exit(127);
  }
  // This process serves the call itself, so it pumps while gdbus waits for the reply.
  EXPECT_TRUE(pump_until([&] { return ::waitpid(call, &status, WNOHANG) == call; }, 10s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(pump_until([&] { return visible("quick"); }));
}
