// Finding the browsers' bookmark files in the user's library folder. On Linux that folder is
// $XDG_CONFIG_HOME (default ~/.config): Chrome keeps its profiles under "google-chrome", Edge
// under "microsoft-edge", and "Safari/Bookmarks.plist" is still read when present.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "tavo_connectors/bookmark/bookmark.hpp"

namespace tavo_connectors::bookmark {

// "$XDG_CONFIG_HOME" when it is set to an absolute path, else "$HOME/.config"; none when neither
// is usable. Named only, never created.
std::optional<std::filesystem::path> library_folder();

// Every bookmark file under `base`: Chrome's, then Edge's (each ascending by label bytes, a
// profile's "Bookmarks" before its "AccountBookmarks"), then Safari's. A profile file counts only
// when it is a regular file (links followed). The Safari path is listed whenever it can be
// examined without following a final link, or examining it is refused for lack of permission.
// Never fails: folders and entries that cannot be read are passed over.
std::vector<BookmarkFile> discover(const std::filesystem::path& base);

}  // namespace tavo_connectors::bookmark
