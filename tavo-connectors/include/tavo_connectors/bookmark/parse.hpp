// The two bookmark file formats: Chrome's and Edge's JSON file, and Safari's property list
// (binary or XML). Parsers read a byte buffer; they touch neither the file system nor the store.
//
// Bookmarks come out in document order (depth first, children in file order). A file fails only
// when it is not JSON / a property list at all, lacks the top-level shape ("缺少 roots",
// "根节点不是字典"), or nests folders deeper than kMaxFolderDepth; every malformed node below the
// top level is skipped, so a damaged file still yields its well-formed bookmarks.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_connectors/bookmark/bookmark.hpp"
#include "tavo_connectors/bookmark/error.hpp"

namespace tavo_connectors::bookmark::parse {

// Invalid UTF-8 in the file reads as U+FFFD; the roots "bookmark_bar", "other", "synced" are walked
// first, then the other members of "roots" by name. A "date_added" is a text of microseconds
// since 1601; a time not after the Unix epoch, or a text that is no 64-bit integer, gives no date.
std::expected<std::vector<Bookmark>, BookmarkError> parse_chrome(std::string_view bytes);

// Folders titled "BookmarksBar", "BookmarksMenu", "com.apple.ReadingList" appear as "收藏栏",
// "书签菜单", "阅读列表"; untitled folders add nothing to the path. Dates come from
// "ReadingList"/"DateAdded": before the epoch, outside what the reader holds (32-bit seconds
// from 2001) or not a date gives no date.
std::expected<std::vector<Bookmark>, BookmarkError> parse_safari(std::string_view bytes);

}  // namespace tavo_connectors::bookmark::parse
