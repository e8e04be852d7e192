// Bookmark files and the bookmarks parsed from them: plain values shared by discovery, the two
// parsers and synchronisation.
//
// This header avoids <expected>: the fuzz build's clang cannot include it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo_connectors::bookmark {

// Which browser a bookmark file belongs to, in discovery order.
enum class Browser { Chrome, Edge, Safari };

// "chrome", "edge" or "safari": the item extra member "browser" and the log's name.
std::string_view browser_name(Browser b);

// One discovered bookmark file.
struct BookmarkFile {
  // The profile folder's name ("Default"), with "（账号）" appended for an AccountBookmarks file;
  // "Safari" for Safari's file. Stored as the item extra member "profile".
  std::string label;
  std::filesystem::path path;
  Browser browser = Browser::Chrome;

  friend bool operator==(const BookmarkFile&, const BookmarkFile&) = default;
};

// One bookmark as the file stores it, before any merging.
struct Bookmark {
  std::optional<std::int64_t> date_added;  // Unix seconds, when the file gives a usable time
  std::string url;                         // exactly as stored
  std::string title;                       // the address when the file gives no title
  std::vector<std::string> folder;         // containing folders, outermost first

  friend bool operator==(const Bookmark&, const Bookmark&) = default;
};

// The deepest folder nesting the parsers accept; a deeper file is a parse failure.
inline constexpr std::size_t kMaxFolderDepth = 512;

}  // namespace tavo_connectors::bookmark
