// Opening what the page names by item id: the service says where the item lives ("locate"), the
// answer is vetted here, and only then does a web address or a local path reach the opener.
//
// A local file is opened with its default application only when opening cannot run it: a
// regular file without any execute bit (the final link followed), not a desktop entry and not
// of an executable type, or a folder. Everything else is revealed in its folder instead.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "tavo_desktop/error.hpp"
#include "tavo_ipc/response.hpp"

namespace tavo_desktop {

struct WebTarget {
  std::string url;  // http or https with a host, as the URL parser writes it out again
  friend bool operator==(const WebTarget&, const WebTarget&) = default;
};
struct LocalTarget {
  std::filesystem::path path;  // absolute; existed (as a name, links not followed) when vetted
  friend bool operator==(const LocalTarget&, const LocalTarget&) = default;
};
using OpenTarget = std::variant<WebTarget, LocalTarget>;

// The URI of a "located" answer, else {"internal", "意外的响应"}.
std::expected<std::string, CmdError> located_uri(const tavo_ipc::ResponseBody& response);

// Errors: {"access_denied", "不是有效的地址：…"}, {"access_denied", "不是本地路径：…"},
// {"access_denied", "不打开这种地址：…"}, {"not_found", "文件已不在：…"}.
std::expected<OpenTarget, CmdError> open_target(std::string_view uri);

// Whether handing `path` to its default application could run something (see above). A path
// whose type cannot be learnt counts as runnable.
bool may_run(const std::filesystem::path& path);

// The desktop's way to the system's opener. Implementations are safe to call from any thread.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URI ("https://…", "file:///…") with its default application; the error text on failure.
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
  // Shows `path` selected in its folder.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

// The opener of this platform: GIO's default application for the URI (never a shell, never a
// PATH lookup), and the file manager's org.freedesktop.FileManager1.ShowItems on the session
// bus for reveal, falling back to opening the folder.
Opener& system_opener();

// Opens a vetted target: web addresses in the browser (reveal ignored); local paths revealed
// when asked or when may_run(), else opened. Opener failures are {"internal", its text}.
std::expected<void, CmdError> open_vetted(Opener& opener, const OpenTarget& target, bool reveal);

}  // namespace tavo_desktop
