/*
 * Sorts an address into a web page or a local file, then opens it or shows it in its folder
 * through an Opener. open_target parses the address and refuses what is neither http, https nor
 * file, and open_vetted takes the resulting OpenTarget and picks the Opener call. Before a local
 * file is launched, may_run decides whether doing so could run it as a program, and such files are
 * only revealed. GioOpener does the real work through GIO and the session D-Bus, and system_opener
 * hands out one shared instance.
 */
#include "tavo_desktop/items.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include "tavo_core/model/uri.hpp"
#include "tavo_core/url.hpp"
#include "tavo_desktop/app.hpp"

namespace tavo_desktop {

namespace fs = std::filesystem;

// Only a Located reply carries an address; every other kind of reply becomes an internal error, so
// the caller needs no case of its own for it.
std::expected<std::string, CmdError> located_uri(const tavo_ipc::ResponseBody& response) {
  if (const auto* located = std::get_if<tavo_ipc::response::Located>(&response)) return located->uri;
  return std::unexpected(CmdError::internal("意外的响应"));
}

std::expected<OpenTarget, CmdError> open_target(std::string_view uri) {
  const std::string text(uri);
  auto parsed = tavo_core::url::parse(uri);
  if (!parsed) return std::unexpected(CmdError("access_denied", "不是有效的地址：" + text));
  // A web address needs a non-empty host. One without falls through to the refusal at the end.
  if ((parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty())
    return WebTarget{parsed->href()};
  if (parsed->scheme == "file") {
    auto path = tavo_core::model::uri_to_path(uri);
    if (!path || !path->is_absolute())
      return std::unexpected(CmdError("access_denied", "不是本地路径：" + text));
    // lstat examines the link itself, so a dangling link counts as present here. may_run follows
    // links, fails on it and returns true, and open_vetted then reveals the link instead of
    // launching it.
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0)
      return std::unexpected(CmdError("not_found", "文件已不在：" + path_text(*path)));
    // The path is moved out only after the error text above can no longer need it.
    return LocalTarget{std::move(*path)};
  }
  return std::unexpected(CmdError("access_denied", "不打开这种地址：" + text));
}

// Answers true whenever the question can't be settled, because true only leads to revealing the
// file. The checks go from cheap to costly: file kind, permission bits, name, then the content
// type from GIO.
bool may_run(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // dangling link, gone, unreadable
  // A directory is opened normally. This has to come before the permission test, since directories
  // usually carry execute bits.
  if (S_ISDIR(st.st_mode)) return false;
  if (!S_ISREG(st.st_mode)) return true;  // FIFOs, sockets, devices
  // One execute bit for owner, group or others is enough: mode 0755 stops here, while 0644 goes on
  // to the name and type checks.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  const std::string name = path.filename().native();
  // The suffix is 8 characters long, so the size test keeps the pointer inside the name. Case is
  // ignored: "A.DESKTOP" matches too.
  if (name.size() >= 8 && g_ascii_strcasecmp(name.c_str() + name.size() - 8, ".desktop") == 0) return true;
  // The type GIO would pick the application by, from the name and the first bytes.
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                      nullptr, nullptr);
  // text/plain counts as executable to GIO (any text may be a script); what matters here is
  // whether the default application for the type would run the file.
  static constexpr const char* kRunnable[] = {"application/x-executable",
                                              "application/x-pie-executable",
                                              "application/x-sharedlib",
                                              "application/x-shellscript",
                                              "application/x-desktop",
                                              "application/x-ms-dos-executable",
                                              "application/x-msdownload",
                                              "application/x-msi",
                                              "application/vnd.appimage",
                                              "application/x-java-archive",
                                              "application/x-flatpak-ref",
                                              "application/vnd.flatpak.ref",
                                              "application/x-perl",
                                              "text/x-python",
                                              "text/x-python3",
                                              "application/x-ruby",
                                              "application/x-csh",
                                              "text/x-tcl"};
  // Stays true if the query fails and info is null, so a file whose type can't be read is treated
  // as runnable.
  bool runnable = true;
  if (info != nullptr) {
    const char* type = g_file_info_get_content_type(info);
    // A missing type counts as runnable. With a known type the flag starts at false, and only a
    // match in the list sets it again.
    runnable = type == nullptr;
    // g_content_type_is_a also accepts subtypes, so a type derived from a listed one matches
    // without an entry of its own.
    for (const char* kind : kRunnable)
      if (type != nullptr && g_content_type_is_a(type, kind)) runnable = true;
    g_object_unref(info);
  }
  g_object_unref(file);
  return runnable;
}

// The reveal flag matters for local files only; a web address is opened either way. A failure text
// from the Opener comes back as an internal error.
std::expected<void, CmdError> open_vetted(Opener& opener, const OpenTarget& target, bool reveal) {
  std::expected<void, std::string> done;
  if (const auto* web = std::get_if<WebTarget>(&target)) {
    done = opener.open_uri(web->url);
  } else {
    const fs::path& path = std::get<LocalTarget>(target).path;
    if (reveal || may_run(path)) {
      done = opener.reveal(path);
    } else {
      GFile* file = g_file_new_for_path(path.c_str());
      // GIO builds the URI from the path, escaping characters such as spaces and '%'. The string
      // belongs to this function and must outlive the open_uri call before it.
      char* uri = g_file_get_uri(file);
      done = opener.open_uri(uri);
      g_free(uri);
      g_object_unref(file);
    }
  }
  if (!done) return std::unexpected(CmdError::internal(done.error()));
  return {};
}

namespace {

// Takes ownership of the error. The message is copied first because g_error_free releases it too.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
      return std::unexpected(take_error(error));
    return {};
  }

  // Asks the file manager to show the item in its folder, and if that fails opens the parent
  // folder through open_uri, without the item selected.
  std::expected<void, std::string> reveal(const fs::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    const bool shown = show_items(uri);
    g_free(uri);
    if (shown) return {};
    fs::path folder = path.parent_path();
    // A bare name such as "a.txt" has an empty parent path, which is replaced by the root.
    if (folder.empty()) folder = "/";
    GFile* dir = g_file_new_for_path(folder.c_str());
    char* dir_uri = g_file_get_uri(dir);
    g_object_unref(dir);
    auto opened = open_uri(dir_uri);
    g_free(dir_uri);
    return opened;
  }

 private:
  // Returns false on any D-Bus failure and drops the error text, as reveal then falls back to
  // opening the folder.
  static bool show_items(const char* uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return false;
    }
    // "^as" reads a null-terminated array of strings, so the trailing nullptr is required.
    const char* uris[] = {uri, nullptr};
    // Blocks the calling thread for at most 5000 ms waiting for the reply.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    g_object_unref(bus);
    if (reply == nullptr) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }
};

}  // namespace

Opener& system_opener() {
  // Built on the first call; the language guarantees one construction even when several threads
  // arrive together.
  static GioOpener opener;
  return opener;
}

}  // namespace tavo_desktop
