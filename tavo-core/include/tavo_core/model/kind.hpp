// Kinds: the short words that classify an item. Most come from the file name's extension; two are
// assigned elsewhere ("folder" by ItemMeta::from_file, "bookmark" by the bookmark connector).
// The semantic budget and the search filters use the same words.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tavo_core::model::kind {

inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kBookmark = "bookmark";
inline constexpr std::string_view kOther = "other";

// Every kind word there is.
inline constexpr std::array<std::string_view, 18> kAll = {
    "folder", "md",   "txt",  "csv",   "pdf",   "docx",  "xlsx",    "pptx",     "html",
    "mail",   "code", "data", "image", "video", "audio", "archive", "bookmark", "other",
};

// The extension of a path's file name (the last component, "." components and trailing
// separators ignored): the bytes after the last dot, none when the name has no dot other than a
// leading one or the path has no file name (root, or a ".." last component). A name ending in a
// dot has the empty extension. Not case-folded.
std::optional<std::string_view> extension(std::string_view path);

// The kind word of a path (bytes) from its extension, with ASCII A-Z lower-cased: "other" when
// there is no extension, it is empty, not UTF-8 or not in the table. Never "folder" or
// "bookmark". The result is static text.
std::string_view kind_for_path(std::string_view path);

// The MIME type for a kind, refined by the path's extension; none when the kind and the
// extension give none (a .doc, a .gif, a .yaml, any folder not named like an image or JSON).
std::optional<std::string_view> mime_for_kind(std::string_view kind, std::string_view path);

}  // namespace tavo_core::model::kind
