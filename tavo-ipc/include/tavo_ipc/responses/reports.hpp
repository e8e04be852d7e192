// The answers to the four report requests: the largest files or folder sizes ("largest"),
// groups of byte-identical files ("file_duplicates"), bookmarks that share one page
// ("bookmark_duplicates" → "duplicates") and dead bookmarks ("bookmark_dead_links" →
// "dead_links"). The reports only say where space goes and where duplicates are; acting on
// them is the user's.
//
// Every member is always written; `SizedEntry::item_id` as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavo_ipc/describe.hpp"
#include "tavo_ipc/responses/read.hpp"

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

namespace tavo_ipc::response {

// "largest": largest first.
struct Largest {
  std::vector<SizedEntry> items;
  friend bool operator==(const Largest&, const Largest&) = default;
};

// "file_duplicates": the group that wastes most first.
struct FileDuplicates {
  std::vector<DuplicateFiles> groups;
  friend bool operator==(const FileDuplicates&, const FileDuplicates&) = default;
};

// "duplicates": the answer to "bookmark_duplicates".
struct Duplicates {
  std::vector<DuplicateGroup> groups;
  friend bool operator==(const Duplicates&, const Duplicates&) = default;
};

// "dead_links": the answer to "bookmark_dead_links".
struct DeadLinks {
  std::vector<ItemSummary> items;
  friend bool operator==(const DeadLinks&, const DeadLinks&) = default;
};

}  // namespace tavo_ipc::response

namespace tavo_ipc::json {

template <>
struct Describe<SizedEntry> {
  static constexpr std::string_view name = "struct SizedEntry";
  static constexpr auto members =
      std::make_tuple(nullable("item_id", &SizedEntry::item_id), required("title", &SizedEntry::title),
                      required("uri", &SizedEntry::uri), required("kind", &SizedEntry::kind),
                      required("size", &SizedEntry::size), defaulted("folder", &SizedEntry::folder),
                      defaulted("files", &SizedEntry::files));
};

template <>
struct Describe<FileRef> {
  static constexpr std::string_view name = "struct FileRef";
  static constexpr auto members = std::make_tuple(required("item_id", &FileRef::item_id),
                                                  required("title", &FileRef::title), required("uri", &FileRef::uri));
};

template <>
struct Describe<DuplicateFiles> {
  static constexpr std::string_view name = "struct DuplicateFiles";
  static constexpr auto members =
      std::make_tuple(required("size", &DuplicateFiles::size), required("wasted", &DuplicateFiles::wasted),
                      required("copies", &DuplicateFiles::copies));
};

template <>
struct Describe<DuplicatePlace> {
  static constexpr std::string_view name = "struct DuplicatePlace";
  static constexpr auto members =
      std::make_tuple(required("item_id", &DuplicatePlace::item_id), required("title", &DuplicatePlace::title),
                      required("source", &DuplicatePlace::source), required("folder", &DuplicatePlace::folder));
};

template <>
struct Describe<DuplicateGroup> {
  static constexpr std::string_view name = "struct DuplicateGroup";
  static constexpr auto members =
      std::make_tuple(required("url", &DuplicateGroup::url), required("places", &DuplicateGroup::places));
};

template <>
struct Describe<response::Largest> {
  static constexpr std::string_view tag = "largest";
  static constexpr std::string_view name = "struct variant ResponseBody::Largest";
  static constexpr auto members = std::make_tuple(required("items", &response::Largest::items));
};

template <>
struct Describe<response::FileDuplicates> {
  static constexpr std::string_view tag = "file_duplicates";
  static constexpr std::string_view name = "struct variant ResponseBody::FileDuplicates";
  static constexpr auto members = std::make_tuple(required("groups", &response::FileDuplicates::groups));
};

template <>
struct Describe<response::Duplicates> {
  static constexpr std::string_view tag = "duplicates";
  static constexpr std::string_view name = "struct variant ResponseBody::Duplicates";
  static constexpr auto members = std::make_tuple(required("groups", &response::Duplicates::groups));
};

template <>
struct Describe<response::DeadLinks> {
  static constexpr std::string_view tag = "dead_links";
  static constexpr std::string_view name = "struct variant ResponseBody::DeadLinks";
  static constexpr auto members = std::make_tuple(required("items", &response::DeadLinks::items));
};

}  // namespace tavo_ipc::json
