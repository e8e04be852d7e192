// File URIs: how items name their files. An item's URI is the percent-encoded "file://" URL of
// its absolute path, so URIs compare and prefix-match exactly as paths do component by component.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo_core::model {

// The "file://" URI of a path given as its bytes (pass std::filesystem::path::native()).
// For an absolute path: "file://" then "/" + each component after the root, percent-encoded as
// the URL standard encodes path segments of special schemes (controls, bytes from 0x80, space
// " # % / < > ? \ ` { }); empty and "." components are dropped, ".." is kept, and a path with no
// component gives "file:///". A path that is not absolute gives "file://" followed by its text
// unencoded (invalid UTF-8 as U+FFFD): such a URI is never produced for an item.
std::string file_uri(std::string_view path);
// file_uri written into `out`, replacing what it held; its buffer is reused.
void file_uri_into(std::string_view path, std::string& out);

// The local path of a file URL whose host is empty or "localhost", parsed as the URL standard
// does (scheme and host case-insensitive, "." and ".." segments resolved, tabs and newlines
// removed). Each path segment is percent-decoded to raw bytes, whatever their encoding; a lone
// "%" stays. None for text that is not a URL, any other scheme (web addresses of bookmarks), any
// other host, and a decoded path holding a NUL byte (no system call could name it).
std::optional<std::filesystem::path> uri_to_path(std::string_view uri);

}  // namespace tavo_core::model
