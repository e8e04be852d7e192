// The application, its windows, menu, accelerators and the global shortcut.
#include "gtk/shell.hpp"

#include <gdk/gdkx.h>
#include <keybinder.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tavo_desktop/shell.hpp"
#include "tavo_desktop/small.hpp"
#include "tavo_desktop/windows.hpp"

namespace tavo_desktop::gtk {

using nlohmann::json;

namespace {

void print_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Serialises settings requests: a lazily created lock that guards only the order of calls.
std::mutex& settings_gate() {
  // C++ initialises a function-local static exactly once, even if two workers make the first call
  // together. The mutex then lives until the process ends.
  static std::mutex gate;
  return gate;
}

// Gives null for a missing window, an empty one, or one whose child is not a web view. emit()
// accepts null, so callers can pass the result on unchecked.
WebKitWebView* view_of(GtkWindow* window) {
  if (window == nullptr) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// Handles a window in any state: minimised, hidden, or never shown. show_all is needed for the
// quick panel, which create_quick() only realizes, so its web view has not been shown before the
// first call here.
void present(GtkWindow* w) {
  gtk_window_deiconify(w);
  gtk_widget_show_all(GTK_WIDGET(w));
  gtk_window_present(w);
}

// Builds the title bar. A null menu leaves out the menu button, as in the settings window. The
// model is borrowed: the button takes its own reference and the caller still drops the one it
// holds.
GtkWidget* header_bar(GMenuModel* menu) {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), std::string(APP_NAME).c_str());
  if (menu != nullptr) {
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), menu);
    gtk_button_set_image(GTK_BUTTON(button),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
  }
  return bar;
}

// Returns a reference the caller must drop. The action names are the entries registered in
// on_startup() with the "app." prefix; an entry renamed on one side only would leave its menu item
// disabled.
GMenuModel* app_menu() {
  GMenu* menu = g_menu_new();
  GMenu* first = g_menu_new();
  g_menu_append(first, "Settings…", "app.settings");
  g_menu_append(first, "Send Feedback…", "app.feedback");
  GMenu* second = g_menu_new();
  g_menu_append(second, "About", "app.about");
  g_menu_append(second, "Quit", "app.quit");
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(first));
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(second));
  // The parent menu holds its own references to both sections, so the local ones can go.
  g_object_unref(first);
  g_object_unref(second);
  return G_MENU_MODEL(menu);
}

}  // namespace

namespace {
// Written by the Shell constructor and read from worker threads in on_main(), hence atomic. Until
// a Shell exists it equals no running thread's id.
std::atomic<std::thread::id> main_thread{};
}  // namespace

// Blocks the caller until fn has run, so fn may capture the caller's locals by reference, as
// show_settings() does. The calling thread must hold no lock that the main thread could also wait
// for, or neither would go on.
void on_main(std::function<void()> fn) {
  // Waiting on the main thread for a job queued to that same thread would never end, so a call
  // from there runs directly.
  if (std::this_thread::get_id() == main_thread.load()) {
    fn();
    return;
  }
  // The promise is shared between this frame and the job. The waiting thread can wake and leave
  // while set_value() is still returning on the main thread, and the job's copy keeps the promise
  // alive for that moment.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // On the heap because the main loop owns the job once it is queued; the destroy callback given
  // to g_idle_add_full deletes it after its single run.
  auto* job = new std::function<void()>([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  // Always queued: GTK is never touched from this thread, even while the main loop is idle.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  future.wait();
}

struct ShellCallbacks {
  // Returning TRUE stops GTK's default of destroying the window, so a normal close keeps the page
  // and its state for the next present(). FALSE lets the destruction go ahead.
  static gboolean main_delete(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->main_full_screen_) {
      // A full-screen window that were only hidden would leave an empty space behind; it is
      // destroyed and re-created on demand. The held application keeps running meanwhile.
      shell->main_ = nullptr;
      // Both fields are cleared before the destruction, so main_window() builds a new window from
      // here on. The later "destroy" signal reaches forget(), which then finds nothing left to
      // clear.
      shell->main_full_screen_ = false;
      return FALSE;
    }
    gtk_widget_hide(w);
    return TRUE;
  }
  // Keeps the settings window and its loaded page. show_settings_here() finds it again through
  // settings_ and only has to present it.
  static gboolean hide_on_delete(GtkWidget* w, GdkEvent*, gpointer) {
    gtk_widget_hide(w);
    return TRUE;
  }
  static gboolean main_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    // new_window_state holds the complete set of flags, not just the changed ones, so this one
    // assignment covers both entering and leaving full screen. main_delete() and
    // show_settings_here() choose their path by it.
    static_cast<Shell*>(data)->main_full_screen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }
  // Losing the focus hides the panel. GTK's own focus state is not trusted alone on X11: without
  // a window manager it drops while the server still gives the panel the keyboard, so the
  // server is asked once the events have settled.
  static bool panel_has_focus(GtkWindow* w) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    GdkDisplay* display = gdk_display_get_default();
    if (gw != nullptr && GDK_IS_X11_DISPLAY(display)) {
      Window focus = 0;
      int revert = 0;
      // Asks the X server directly which window has the keyboard. A panel without a GdkWindow, or
      // a display that is not X11, falls back to GTK's own active flag.
      XGetInputFocus(GDK_DISPLAY_XDISPLAY(display), &focus, &revert);
      return focus == GDK_WINDOW_XID(gw);
    }
    return gtk_window_is_active(w);
  }
  static void check_quick_focus(GtkWindow* w) {
    // The reference keeps the window object valid for the 50 ms until the timer runs, even if it
    // is destroyed meanwhile; the timer drops it. One loss of focus may raise both connected
    // signals and so queue two checks; the second finds the panel already hidden and only drops
    // its reference.
    g_object_ref(w);
    g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
          auto* win = static_cast<GtkWindow*>(p);
          if (gtk_widget_get_visible(GTK_WIDGET(win)) && !panel_has_focus(win))
            gtk_widget_hide(GTK_WIDGET(win));
          g_object_unref(win);
          return G_SOURCE_REMOVE;
        },
        w);
  }
  static void quick_active(GtkWindow* w, GParamSpec*, gpointer) {
    // The notification comes for gaining as well as losing the active state; only the loss
    // matters.
    if (!gtk_window_is_active(w)) check_quick_focus(w);
  }
  static gboolean quick_focus_out(GtkWidget* w, GdkEvent*, gpointer) {
    check_quick_focus(GTK_WINDOW(w));
    return FALSE;
  }
  // Connected to "destroy" on each of the three windows, so the shell's pointer becomes null
  // however the window went away.
  static void destroyed(GtkWidget* w, gpointer data) { static_cast<Shell*>(data)->forget(GTK_WINDOW(w)); }
  // The panel is shown once the key grab has ended: focus changes caused by the grab's own
  // start and end would otherwise take the focus from it at once.
  static void shortcut(const char*, void* data) {
    g_timeout_add(
        60,
        [](gpointer d) -> gboolean {
          static_cast<Shell*>(d)->toggle_quick();
          return G_SOURCE_REMOVE;
        },
        data);
  }
  // One handler serves the five actions and tells them apart by name. It runs on the main thread,
  // with the Shell passed as user data when the entries were added.
  static void action(GSimpleAction* a, GVariant*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const std::string name = g_action_get_name(G_ACTION(a));
    if (name == "settings") {
      // Calls show_settings_here() rather than show_settings(). A worker may hold the settings
      // gate while it waits for the main loop; taking the gate here would then block both threads
      // for good.
      if (auto r = shell->show_settings_here(std::nullopt); !r)
        print_stderr("打开设置失败：" + r.error().message + "\n");
    } else if (name == "feedback") {
      // An existing main window gets the request as a page event. Without one, the feedback
      // address opens through the system opener, and if no base address is configured nothing
      // happens.
      if (shell->main_ != nullptr) {
        shell->emit(view_of(shell->main_), "sorvanta:feedback", "null");
      } else if (auto base = feedback_base()) {
        (void)system_opener().open_uri(feedback_url(*base, false));
      }
    } else if (name == "about") {
      gtk_show_about_dialog(shell->main_, "program-name", std::string(APP_NAME).c_str(), "version",
                            std::string(APP_VERSION).c_str(), nullptr);
    } else if (name == "quit") {
      g_application_quit(G_APPLICATION(shell->app_));
    } else if (name == "toggle-quick") {
      shell->toggle_quick();
    }
  }
};

// Must run on the thread that will run the main loop, because the constructor records its own
// thread as the main one for on_main(). No window is made here; that waits for the "activate"
// signal.
Shell::Shell(App app, ShellOptions options) : app_state_(std::move(app)), options_(std::move(options)) {
  main_thread.store(std::this_thread::get_id());
  dispatcher_ = std::make_unique<Dispatcher>(app_state_, *this, system_opener());
  if (options_.executable) dispatcher_->set_executable(*options_.executable);
  app_ = gtk_application_new(options_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // GApplication emits "startup" once in the primary process, before its first "activate". A later
  // launch with the same application id is forwarded as another "activate" to the running process.
  g_signal_connect_swapped(app_, "startup", G_CALLBACK(+[](Shell* s) { s->on_startup(); }), this);
  g_signal_connect_swapped(app_, "activate", G_CALLBACK(+[](Shell* s) { s->on_activate(); }), this);
}

Shell::~Shell() {
  dispatcher_.reset();  // running commands finish before the windows go
  // The braces copy the three pointers first. Destroying a window calls forget(), which sets the
  // member to null, but the loop goes on with its own copies.
  for (GtkWindow* w : {quick_, settings_, main_})
    if (w != nullptr) gtk_widget_destroy(GTK_WIDGET(w));
  // The shared web context and the application are released last, after the windows that use them.
  // The context is null if no view was ever made.
  if (context_ != nullptr) g_object_unref(context_);
  g_object_unref(app_);
}

void Shell::on_startup() {
  // Closing every window never ends the application; only Quit does.
  g_application_hold(G_APPLICATION(app_));
  static const GActionEntry entries[] = {
      {"settings", ShellCallbacks::action, nullptr, nullptr, nullptr, {}},
      {"feedback", ShellCallbacks::action, nullptr, nullptr, nullptr, {}},
      {"about", ShellCallbacks::action, nullptr, nullptr, nullptr, {}},
      {"quit", ShellCallbacks::action, nullptr, nullptr, nullptr, {}},
      // For a desktop shortcut where no global key grab works (Wayland): gapplication action
      // app.sorvanta.desktop toggle-quick.
      {"toggle-quick", ShellCallbacks::action, nullptr, nullptr, nullptr, {}},
  };
  // Passes this Shell as the user data that ShellCallbacks::action casts back.
  g_action_map_add_action_entries(G_ACTION_MAP(app_), entries, G_N_ELEMENTS(entries), this);
  // The accelerator lists end with a null pointer, as GTK expects. <Primary> is Ctrl on Linux.
  const char* settings_keys[] = {"<Primary>comma", nullptr};
  const char* quit_keys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app_, "app.settings", settings_keys);
  gtk_application_set_accels_for_action(app_, "app.quit", quit_keys);
  // Keybinder grabs keys through X11, so other displays skip it. A failed grab is only reported:
  // the program keeps running, and the toggle-quick action still opens the panel.
  if (options_.global_shortcut && GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    keybinder_init();
    if (!keybinder_bind("<Alt>space", ShellCallbacks::shortcut, this))
      print_stderr("注册全局快捷键 Alt+Space 失败：已被占用（可在桌面环境里为 toggle-quick 设置快捷键）\n");
  }
}

void Shell::on_activate() {
  // Only the first activation loads the plain index page. Later ones go through restore_main(),
  // which presents the existing window or, if closing it in full screen destroyed it, creates a
  // new one.
  if (!activated_) {
    activated_ = true;
    create_main("index.html");
    return;
  }
  // A second launch, or the desktop's "open" of a running application.
  restore_main();
}

int Shell::run(int argc, char** argv) {
  return g_application_run(G_APPLICATION(app_), argc, argv);
}

GtkWindow* Shell::window(std::string_view label) const {
  if (label == "main") return main_;
  if (label == "quick") return quick_;
  if (label == "settings") return settings_;
  return nullptr;
}

WebKitWebView* Shell::view(std::string_view label) const {
  return view_of(window(label));
}

// Runs while the window is being destroyed. Only the matching pointer is cleared, so destroying an
// old main window leaves a newer one in main_ untouched.
void Shell::forget(GtkWindow* w) {
  if (w == main_) main_ = nullptr;
  if (w == quick_) quick_ = nullptr;
  if (w == settings_) settings_ = nullptr;
}

// Always builds a new window and overwrites main_, so callers check first that none exists;
// main_window() does this for the later calls.
GtkWindow* Shell::create_main(const std::string& page) {
  GtkWindow* w = GTK_WINDOW(gtk_application_window_new(app_));
  GMenuModel* menu = app_menu();
  gtk_window_set_titlebar(w, header_bar(menu));
  // app_menu() handed over a reference and the menu button has taken its own, so this one is
  // dropped.
  g_object_unref(menu);
  gtk_window_set_title(w, std::string(APP_NAME).c_str());
  gtk_window_set_default_size(w, windows::MAIN.width, windows::MAIN.height);
  gtk_widget_set_size_request(GTK_WIDGET(w), windows::MAIN.min_width, windows::MAIN.min_height);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w), make_view("main", page));
  g_signal_connect(w, "delete-event", G_CALLBACK(ShellCallbacks::main_delete), this);
  g_signal_connect(w, "window-state-event", G_CALLBACK(ShellCallbacks::main_state), this);
  g_signal_connect(w, "destroy", G_CALLBACK(ShellCallbacks::destroyed), this);
  main_ = w;
  // A new window starts out of full screen; window-state-event updates the flag from then on.
  main_full_screen_ = false;
  gtk_widget_show_all(GTK_WIDGET(w));
  return w;
}

// Prepares the panel without showing it. toggle_quick() relies on this: right after creation it
// must find the panel invisible, so that the first toggle shows it. There is no delete-event
// handler, so closing the panel destroys it and the next toggle builds another.
GtkWindow* Shell::create_quick() {
  GtkWindow* w = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(w, std::string(APP_NAME).c_str());
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(w), windows::QUICK.width, windows::QUICK.height);
  gtk_window_set_default_size(w, windows::QUICK.width, windows::QUICK.height);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_container_add(GTK_CONTAINER(w), make_view("quick", "index.html?view=quick"));
  g_signal_connect(w, "notify::is-active", G_CALLBACK(ShellCallbacks::quick_active), this);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(ShellCallbacks::quick_focus_out), this);
  g_signal_connect(w, "destroy", G_CALLBACK(ShellCallbacks::destroyed), this);
  // Creates the underlying window resources now, while the panel stays hidden.
  gtk_widget_realize(GTK_WIDGET(w));
  quick_ = w;
  return w;
}

GtkWindow* Shell::create_settings(const std::string& page) {
  GtkWindow* w = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_titlebar(w, header_bar(nullptr));
  gtk_window_set_title(w, std::string(APP_NAME).c_str());
  gtk_window_set_default_size(w, windows::SETTINGS.width, windows::SETTINGS.height);
  gtk_widget_set_size_request(GTK_WIDGET(w), windows::SETTINGS.min_width, windows::SETTINGS.min_height);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (main_ != nullptr) gtk_window_set_transient_for(w, main_);
  gtk_container_add(GTK_CONTAINER(w), make_view("settings", page));
  g_signal_connect(w, "delete-event", G_CALLBACK(ShellCallbacks::hide_on_delete), this);
  g_signal_connect(w, "destroy", G_CALLBACK(ShellCallbacks::destroyed), this);
  settings_ = w;
  gtk_widget_show_all(GTK_WIDGET(w));
  return w;
}

// The query takes effect only when a window has to be created, where it goes into the page
// address. With an existing window it is ignored, and the caller must deliver it, as
// continue_in_window() does.
GtkWindow* Shell::main_window(const std::optional<std::string>& query) {
  if (main_ != nullptr) return main_;
  return create_main(windows::recreated_main_url(query));
}

void Shell::restore_main() {
  present(main_window(std::nullopt));
}

void Shell::toggle_quick() {
  if (quick_ == nullptr) create_quick();
  if (gtk_widget_get_visible(GTK_WIDGET(quick_))) {
    gtk_widget_hide(GTK_WIDGET(quick_));
    return;
  }
  // Looks for the monitor under the mouse pointer, then the primary one. If neither is known the
  // panel is not moved and still appears. The move comes before present() so that the panel opens
  // in its place.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);  // already in logical pixels
    // The monitor's origin is passed along with its size, since a second monitor does not start at
    // 0,0: one to the right of a 1920-pixel-wide screen has x = 1920.
    const auto at = windows::quick_position({area.x, area.y, area.width, area.height});
    gtk_window_move(quick_, at.x, at.y);
  }
  present(quick_);
  // Sent on showing only, not on hiding, and to the pages of all open windows.
  emit_all("sorvanta:quick-shown", "null");
}

// Main thread only. It has three paths: a full-screen main window shows the settings inside its
// own page, an existing settings window is reused, and otherwise one is created.
std::expected<void, CmdError> Shell::show_settings_here(const std::optional<std::string>& requested) {
  const auto section = windows::valid_section(requested);
  if (main_ != nullptr && main_full_screen_) {
    // Hides the separate window so the settings are not shown twice.
    if (settings_ != nullptr) gtk_widget_hide(GTK_WIDGET(settings_));
    emit(view_of(main_), "sorvanta:settings-inline", section ? json(*section).dump() : "null");
    present(main_);
    return {};
  }
  if (settings_ != nullptr) {
    // The page is already loaded, so a chosen section reaches it as an event. Without a section
    // the page stays where the user left it. A new window gets the section through its address
    // instead.
    if (section) {
      const std::string script =
          "window.dispatchEvent(new CustomEvent('sorvanta:settings-section', { detail: '" + *section +
          "' }))";
      webkit_web_view_evaluate_javascript(view_of(settings_), script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
    present(settings_);
    return {};
  }
  create_settings(windows::settings_url(section));
  return {};
}

std::expected<void, CmdError> Shell::show_settings(const std::optional<std::string>& section) {
  // Held until the main thread has finished, so two workers' requests cannot overlap, and the
  // second sees the window that the first created.
  std::lock_guard gate(settings_gate());
  std::expected<void, CmdError> result;
  on_main([&] { result = show_settings_here(section); });
  return result;
}

void Shell::quick_hide() {
  on_main([this] {
    if (quick_ != nullptr) gtk_widget_hide(GTK_WIDGET(quick_));
  });
}

// The panel is hidden before the main window is presented, so the two do not compete for focus.
void Shell::continue_in_window(const std::string& query) {
  on_main([this, query] {
    if (quick_ != nullptr) gtk_widget_hide(GTK_WIDGET(quick_));
    // Must be read before main_window(), which may create the window. A new window carries the
    // query in its address; sending the event as well would hand it over twice.
    const bool existed = main_ != nullptr;
    GtkWindow* w = main_window(query);
    present(w);
    // With the replace handler, invalid UTF-8 in the query becomes replacement characters instead
    // of making dump() throw.
    if (existed)
      emit(view_of(w), "sorvanta:query", json(query).dump(-1, ' ', false, json::error_handler_t::replace));
  });
}

void Shell::preview(std::int64_t item_id) {
  on_main([this, item_id] {
    GtkWindow* w = main_window(std::nullopt);
    present(w);
    emit(view_of(w), "sorvanta:preview", json{{"itemId", item_id}}.dump());
  });
}

// Waits twice: on_main() returns once the dialog is on screen, then future.get() blocks until the
// user answers. The answer arrives through the main loop, so this call belongs on a worker thread.
// Cancelling gives an empty optional, not an error.
std::expected<std::optional<std::string>, CmdError> Shell::pick_folder(const std::string& title) {
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = chosen->get_future();
  on_main([this, title, chosen] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), main_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    // A C callback carries a single pointer, so the shared promise is boxed on the heap. The
    // closure's destroy function deletes the box when the signal connection ends.
    auto* holder = new std::shared_ptr<std::promise<std::optional<std::string>>>(chosen);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
          auto& promise = *static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
          std::optional<std::string> path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = path_text(p);
              g_free(p);
            }
          }
          // The value is set before the dialog is released: dropping the last reference ends the
          // connection, which deletes the box that the promise reference points into.
          promise->set_value(path);
          g_object_unref(d);
        }),
        holder,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return future.get();
}

}  // namespace tavo_desktop::gtk

namespace tavo_desktop {

int run(int argc, char** argv) {
  // Checked before the Shell is built, so a missing display gives a message and an exit status and
  // no application data is loaded.
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("启动 Sorvanta 桌面端失败：无法连接显示服务（DISPLAY 或 WAYLAND_DISPLAY）\n", stderr);
    return 101;
  }
  auto* shell = new gtk::Shell(App::load(), gtk::ShellOptions{});
  // Returns when the application quits. The process then leaves by _exit, which skips exit
  // handlers, static destructors and the flushing of stdio buffers; hence the explicit fflush.
  const int status = shell->run(argc, argv);
  // The shell is not taken down: a command worker may still wait for the main loop, which has
  // ended, and the process ends here anyway.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace tavo_desktop
