// The window layer. Everything here runs on the main thread, except Host calls, which arrive
// from the command workers and are carried to the main thread (on_main).
//
// One persistent web context serves all windows, so the pages' storage (and its events) is
// shared between them. Pages are served from the "app" scheme with the page security policy;
// navigation is kept to app://localhost/ (web links go to the browser, everything else is
// refused) and no view may open another window. Only pages at that origin reach the commands.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavo_desktop/app.hpp"
#include "tavo_desktop/commands.hpp"

namespace tavo_desktop::gtk {

struct Served {
  std::string mime;
  std::string bytes;
};
using AssetLookup = std::function<std::optional<Served>(std::string_view path)>;

// The embedded web interface.
AssetLookup embedded_assets();

struct ShellOptions {
  std::string app_id{APP_ID};
  AssetLookup assets;                               // default: embedded_assets()
  std::optional<std::filesystem::path> data_dir;    // default: app_data_dir() / "web"
  bool global_shortcut = true;                      // Alt+Space by keybinder on X11
  std::optional<std::filesystem::path> executable;  // default: this process's
};

class Shell final : public Host {
 public:
  Shell(App app, ShellOptions options);
  ~Shell() override;

  GtkApplication* application() const { return app_; }
  // The event loop; the process status.
  int run(int argc, char** argv);

  // Window operations (main thread).
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* view(std::string_view label) const;
  GtkWindow* main_window(const std::optional<std::string>& query);
  void restore_main();
  void toggle_quick();
  void emit(WebKitWebView* view, std::string_view name, const std::string& payload_json);
  void emit_all(std::string_view name, const std::string& payload_json);
  bool main_full_screen() const { return main_full_screen_; }
  void set_main_full_screen_for_test(bool on) { main_full_screen_ = on; }

  // Host (any thread).
  std::expected<void, CmdError> show_settings(const std::optional<std::string>& section) override;
  void quick_hide() override;
  void continue_in_window(const std::string& query) override;
  void preview(std::int64_t item_id) override;
  std::expected<std::optional<std::string>, CmdError> pick_folder(const std::string& title) override;

  Dispatcher& dispatcher() { return *dispatcher_; }

 private:
  struct ViewCtx;
  friend struct ShellCallbacks;

  WebKitWebContext* context();
  GtkWidget* make_view(std::string_view label, const std::string& page);
  GtkWindow* create_main(const std::string& page);
  GtkWindow* create_quick();
  GtkWindow* create_settings(const std::string& page);
  std::expected<void, CmdError> show_settings_here(const std::optional<std::string>& section);
  void on_message(ViewCtx* ctx, const std::string& text);
  static void reply(WebKitWebView* view, std::uint64_t id, bool ok, const std::string& value_json);
  void forget(GtkWindow* w);
  void on_activate();
  void on_startup();

  App app_state_;
  ShellOptions options_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GtkWindow* main_ = nullptr;
  GtkWindow* quick_ = nullptr;
  GtkWindow* settings_ = nullptr;
  bool main_full_screen_ = false;
  bool activated_ = false;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Runs `fn` on the main thread and waits for it; directly when already there.
void on_main(std::function<void()> fn);

}  // namespace tavo_desktop::gtk
