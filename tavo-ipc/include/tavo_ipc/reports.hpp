// The rows of the four report answers: the largest files or folder sizes, groups of
// byte-identical files, bookmarks that share one page. The reports only say where space goes and
// where duplicates are; acting on them is the user's.
//
// Every member is always written; `SizedEntry::item_id` as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo_ipc {

// One row of a "largest" answer: a file, or a folder with the total of the files under it.
struct SizedEntry {
  std::optional<std::int64_t> item_id;  // absent when the row has no indexed item of its own
  std::string title;
  std::string uri;
  std::string kind;  // "folder" for a folder row
  std::uint64_t size = 0;
  bool folder = false;
  std::uint64_t files = 0;  // files the size counts; 1 for a file row
  friend bool operator==(const SizedEntry&, const SizedEntry&) = default;
};

// One file of a duplicate group.
struct FileRef {
  std::int64_t item_id = 0;
  std::string title;
  std::string uri;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

// Byte-identical files.
struct DuplicateFiles {
  std::uint64_t size = 0;    // of one copy
  std::uint64_t wasted = 0;  // size × (copies − 1)
  std::vector<FileRef> copies;
  friend bool operator==(const DuplicateFiles&, const DuplicateFiles&) = default;
};

// One bookmark of a duplicate group.
struct DuplicatePlace {
  std::int64_t item_id = 0;
  std::string title;
  std::string source;  // the bookmark file of its source; empty when the source is gone
  std::string folder;  // the browser folder path, names joined by " / "
  friend bool operator==(const DuplicatePlace&, const DuplicatePlace&) = default;
};

// Bookmarks of one page, under its normalised address.
struct DuplicateGroup {
  std::string url;
  std::vector<DuplicatePlace> places;
  friend bool operator==(const DuplicateGroup&, const DuplicateGroup&) = default;
};

}  // namespace tavo_ipc
