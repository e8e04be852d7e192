// The web side of the windows: the shared web context, the "app" scheme, the views with their
// navigation rules, and the message channel between a page and the commands.
#include <libsoup/soup.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "gtk/shell.hpp"
#include "tavo_desktop/items.hpp"
#include "tavo_desktop/windows.hpp"
#include "tavo_platform/language.hpp"
#include "tavo_web/assets.hpp"

namespace tavo_desktop::gtk {

using nlohmann::json;

namespace {

// The largest message a page may post (a search body is far smaller; a larger text is refused
// before it is parsed).
constexpr std::size_t kMaxMessage = 32 * 1024 * 1024;

// Cuts at the first "?" or "#": "/index.html?view=quick" becomes "/index.html". With neither
// present, find_first_of gives npos and substr keeps the whole path.
std::string strip_query(std::string_view path) {
  const auto cut = path.find_first_of("?#");
  return std::string(path.substr(0, cut));
}

// Answers one request for the "app" scheme. The lookup belongs to the scheme registration in
// context(). A foreign address, a missing path and an unknown asset all end in the same not-found
// error.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* lookup = static_cast<AssetLookup*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Served> asset;
  if (uri != nullptr && windows::is_app_uri(uri) && path != nullptr) asset = (*lookup)(strip_query(path));
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes move to a heap string that the GBytes owns, so they reach WebKit without another
  // copy. WebKit may read the stream after this function has returned; the stream holds its own
  // reference to the GBytes, and the string is deleted with the last one.
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Added to every successful response, so whichever embedded page is loaded, it comes with the
  // policy.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(CONTENT_SECURITY_POLICY).c_str());
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// "zh_CN.UTF-8" → "zh-CN"; none for "C" and "POSIX".
std::optional<std::string> web_language(std::string name) {
  // Drops the encoding and the modifier: "de_DE@euro" leaves "de_DE", and "C.UTF-8" leaves "C",
  // which the next line then rejects.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

bool is_web_address(const char* uri) {
  return uri != nullptr && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"));
}

// Returning TRUE means the decision has been made here. An app address in the same view is used;
// everything else is ignored, even when it has first been handed to the browser.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  // Must come first: a response decision is a different type, and the cast to a navigation
  // decision below would not be valid for it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: use
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // Only the plain navigation type passes. An app address that asks for a new window fails here
  // and also the web address test below, so it is ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && windows::is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A web link the user followed opens in the browser; nothing else leaves the embedded pages.
  if ((link || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) && is_web_address(uri) &&
      webkit_navigation_action_is_user_gesture(action)) {
    // The address goes through open_target() and is opened only if it is classed as a web target.
    // A redirect started by page script without a user gesture does not get this far.
    auto target = open_target(uri);
    if (target && std::holds_alternative<WebTarget>(*target))
      (void)system_opener().open_uri(std::get<WebTarget>(*target).url);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning null tells WebKit that no new view is provided, so the request to open a window ends
// there.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// TRUE marks the request as handled, so WebKit's default handling does not run after the denial.
gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

// Each request decompresses its asset again; nothing is cached here. An asset that fails to
// decompress is treated like an unknown one, and serve() reports it as not found.
AssetLookup embedded_assets() {
  return [](std::string_view path) -> std::optional<Served> {
    const tavo_web::Asset* asset = tavo_web::find_asset(path);
    if (asset == nullptr) return std::nullopt;
    auto bytes = tavo_web::decompress(*asset);
    if (!bytes) return std::nullopt;
    return Served{std::string(asset->mime), std::move(*bytes)};
  };
}

// Ties a page's messages to its shell and view. The signal closure in make_view() owns it and
// deletes it when the connection ends.
struct Shell::ViewCtx {
  Shell* shell;
  std::string label;
  WebKitWebView* view;
};

// Created by the first view and then shared, so the data directory and asset lookup in the options
// are read once; changing them later has no effect.
WebKitWebContext* Shell::context() {
  if (context_ != nullptr) return context_;
  // A given data_dir is used as it stands; "web" is appended only to the default directory or its
  // temporary fallback. The "data" and "cache" folders go beneath the result.
  std::filesystem::path data =
      options_.data_dir
          ? *options_.data_dir
          : app_data_dir().value_or(std::filesystem::temp_directory_path() / std::string(APP_ID)) / "web";
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", (data / "data").c_str(), "base-cache-directory",
                                      (data / "cache").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  // On the heap because the registration outlives this call; its destroy callback deletes the
  // lookup.
  auto* lookup = new AssetLookup(options_.assets ? options_.assets : embedded_assets());
  webkit_web_context_register_uri_scheme(context_, "app", serve, lookup,
                                         [](gpointer p) { delete static_cast<AssetLookup*>(p); });
  std::vector<std::string> languages;
  for (const auto& name : tavo_platform::language::system_languages())
    if (auto l = web_language(name)) languages.push_back(*l);
  // Filled only after languages is complete: a vector that grows moves its strings, and pointers
  // taken earlier could dangle.
  std::vector<const char*> list;
  for (const auto& l : languages) list.push_back(l.c_str());
  list.push_back(nullptr);
  // The list ends with a null pointer, so size 1 means no usable language was found and WebKit's
  // own choice stays.
  if (list.size() > 1) webkit_web_context_set_preferred_languages(context_, list.data());
  return context_;
}

// The widget comes back with a floating reference, which the window takes over when the view is
// added to it. Loading is the last step, so the message channel and the navigation rules are in
// place before any page runs.
GtkWidget* Shell::make_view(std::string_view label, const std::string& page) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* widget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "user-content-manager", content, nullptr));
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  auto* ctx = new ViewCtx{this, std::string(label), view};
  // Connected before the handler is registered, so no message can arrive unheard. The detail after
  // "::" must equal the registered name.
  g_signal_connect_data(
      content, "script-message-received::sorvanta",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* c = static_cast<ViewCtx*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // Pages are expected to post JSON as text; any other kind of value is dropped without an
        // answer.
        if (!jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        std::string message(text ? text : "");
        g_free(text);
        c->shell->on_message(c, message);
      }),
      ctx, [](gpointer data, GClosure*) { delete static_cast<ViewCtx*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, "sorvanta");
  // The view holds its own reference to the content manager.
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
  webkit_web_view_load_uri(view, (std::string(windows::ORIGIN) + "/" + page).c_str());
  return widget;
}

// Runs on the main thread for each text message from a page. "hide" and "drag" act on the window
// and send no answer; "invoke" goes to the dispatcher.
void Shell::on_message(ViewCtx* ctx, const std::string& text) {
  if (text.size() > kMaxMessage) return;
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
  // is dropped by the next check.
  json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  const std::string kind = message.value("kind", std::string());
  std::optional<std::uint64_t> id;
  // Only a non-negative whole number counts as an id, so -1 or 1.5 leaves it empty. Without an id
  // no answer can be addressed, and refusals then pass silently.
  if (auto it = message.find("id"); it != message.end() && it->is_number_unsigned())
    id = it->get<std::uint64_t>();
  WebKitWebView* view = ctx->view;
  // Read for each message, since the check concerns the page the view holds now, not the one it
  // was created with.
  const char* uri = webkit_web_view_get_uri(view);
  // Only the embedded pages reach the shell.
  if (uri == nullptr || !windows::is_app_uri(uri)) {
    if (id) reply(view, *id, false, json("address not allowed to call the shell").dump());
    return;
  }
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  if (kind == "hide") {
    if (window) gtk_widget_hide(GTK_WIDGET(window));
    return;
  }
  if (kind == "drag") {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    int x = 0, y = 0;
    if (seat && window) {
      // The drag needs the pointer position in screen coordinates, so it is asked from the device;
      // 1 is the primary mouse button.
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    }
    return;
  }
  if (kind != "invoke") {
    if (id)
      reply(
          view, *id, false,
          json("window operation not allowed: " + kind).dump(-1, ' ', false, json::error_handler_t::replace));
    return;
  }
  if (!id) return;
  const std::string cmd = message.value("cmd", std::string());
  json args = message.contains("args") ? message["args"] : json::object();
  // Paired with the unref in the queued job. The answer callback must therefore run exactly once
  // per call: never would leak the view, and twice would drop a reference it does not own.
  g_object_ref(view);
  const std::uint64_t call_id = *id;
  dispatcher_->call(cmd, args, [view, call_id](bool ok, std::string value) {
    // Answers from workers are carried to the main thread; the view is kept alive until then.
    // Static: the answer may arrive after the shell is gone.
    auto* job = new std::function<void()>([view, call_id, ok, value = std::move(value)] {
      reply(view, call_id, ok, value);
      g_object_unref(view);
    });
    // Queued even if the answer is given on the main thread, so a reply is never sent from within
    // the dispatcher call itself.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  });
}

// value_json is placed in the script as it is, so it must be complete JSON text: id 7 with value
// null gives reply(7,true,null). The leading test skips pages that have not defined the shell
// object.
void Shell::reply(WebKitWebView* view, std::uint64_t id, bool ok, const std::string& value_json) {
  const std::string script = "window.__sorvantaShell&&window.__sorvantaShell.reply(" + std::to_string(id) +
                             "," + (ok ? "true" : "false") + "," + value_json + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Like reply(), this expects payload_json to be complete JSON; "null" stands for no payload.
// Nothing is queued or repeated: a page that has not yet defined the shell object misses the
// event.
void Shell::emit(WebKitWebView* view, std::string_view name, const std::string& payload_json) {
  if (view == nullptr) return;
  const std::string script = "window.__sorvantaShell&&window.__sorvantaShell.emit(" +
                             json(std::string(name)).dump() + "," + payload_json + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void Shell::emit_all(std::string_view name, const std::string& payload_json) {
  // Windows that do not exist give a null view, which emit() ignores. Hidden windows still receive
  // the event.
  for (const char* label : {"main", "quick", "settings"}) emit(view(label), name, payload_json);
}

}  // namespace tavo_desktop::gtk
