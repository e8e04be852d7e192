/*
 * Finds the bookmark files of installed browsers below a configuration folder. discover lists
 * Chrome, then Edge, then Safari, and profiles does the search inside one browser's folder.
 * Folders that are missing or unreadable simply contribute nothing.
 */
#include "tavo_connectors/bookmark/discover.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tavo_platform/utf8.hpp"

namespace tavo_connectors::bookmark {

namespace fs = std::filesystem;

namespace {

std::vector<BookmarkFile> profiles(const fs::path& folder, Browser browser) {
  std::vector<BookmarkFile> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An open error, such as a missing folder, skips the loop, and an error while advancing ends it
  // with the files found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = tavo_platform::utf8::to_lossy(it->path().filename().native());
    const std::pair<const char*, std::string> candidates[] = {{"Bookmarks", name},
                                                              {"AccountBookmarks", name + "（账号）"}};
    for (const auto& [file, label] : candidates) {
      fs::path p = it->path() / file;
      // Kept apart from ec, so a failed check on one candidate does not end the walk.
      std::error_code sec;
      if (fs::is_regular_file(p, sec)) found.push_back(BookmarkFile{label, p, browser});
    }
  }
  // Directory order is unspecified, so sorting by label makes the result repeatable.
  std::stable_sort(found.begin(), found.end(),
                   [](const BookmarkFile& a, const BookmarkFile& b) { return a.label < b.label; });
  return found;
}

}  // namespace

std::optional<fs::path> library_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME decides instead.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config";
  return std::nullopt;
}

std::vector<BookmarkFile> discover(const fs::path& base) {
  std::vector<BookmarkFile> files = profiles(base / "google-chrome", Browser::Chrome);
  auto edge = profiles(base / "microsoft-edge", Browser::Edge);
  files.insert(files.end(), edge.begin(), edge.end());
  fs::path safari = base / "Safari" / "Bookmarks.plist";
  struct stat st;
  // Access denied counts as present, so the Safari entry is listed even when it cannot be
  // inspected.
  if (::lstat(safari.c_str(), &st) == 0 || errno == EACCES) {
    files.push_back(BookmarkFile{"Safari", safari, Browser::Safari});
  }
  return files;
}

}  // namespace tavo_connectors::bookmark
