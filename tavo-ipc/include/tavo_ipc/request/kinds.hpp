// The kinds of the request union (RequestBody, request.hpp), one record each, in the order of
// the protocol's kinds table. The comment on each gives its wire name in "type" and what it
// asks; every member is always written, and what a reader does when one is missing is fixed
// with the kind's member table (src/json/request_describe.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavo_ipc/records.hpp"

namespace tavo_ipc::request {

// "hello": Opens a conversation: the client names itself and its protocol number.
struct Hello {
  std::string client;
  std::uint32_t protocol = 0;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// "search": Hits for a search text.
struct Search {
  std::string query;
  Filters filters;
  std::uint32_t limit = 0;
  friend bool operator==(const Search&, const Search&) = default;
};

// "read": An item's outline, one of its sections (by index) or one page of its text (from 0).
struct Read {
  std::int64_t item_id = 0;
  ReadLevel level = ReadLevel::Outline;
  std::optional<std::uint32_t> section;
  std::optional<std::uint32_t> page;
  friend bool operator==(const Read&, const Read&) = default;
};

// "status": The service's state and progress.
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};

// "timeline": The items' timeline within [from, to] (Unix seconds, both inclusive).
struct Timeline {
  std::int64_t from = 0;
  std::int64_t to = 0;
  Filters filters;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const Timeline&, const Timeline&) = default;
};

// "similar": Items similar to one item.
struct Similar {
  std::int64_t item_id = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const Similar&, const Similar&) = default;
};

// "tag": Attach tags to an item, in order.
struct Tag {
  std::int64_t item_id = 0;
  std::vector<TagInput> tags;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// "sources": The indexed sources with their progress.
struct Sources {
  friend bool operator==(const Sources&, const Sources&) = default;
};

// "confirm_tag": Confirm one tag of an item.
struct ConfirmTag {
  std::int64_t item_id = 0;
  std::string name;
  friend bool operator==(const ConfirmTag&, const ConfirmTag&) = default;
};

// "remove_tag": Remove one tag from an item.
struct RemoveTag {
  std::int64_t item_id = 0;
  std::string name;
  friend bool operator==(const RemoveTag&, const RemoveTag&) = default;
};

// "get_roots": The configured root folders and proposed ones.
struct GetRoots {
  friend bool operator==(const GetRoots&, const GetRoots&) = default;
};

// "warm": Load the embedding model ahead of use.
struct Warm {
  friend bool operator==(const Warm&, const Warm&) = default;
};

// "set_roots": Replace the configured root folders.
struct SetRoots {
  std::vector<std::string> roots;
  friend bool operator==(const SetRoots&, const SetRoots&) = default;
};

// "download_model": Start downloading the configured embedding model.
struct DownloadModel {
  friend bool operator==(const DownloadModel&, const DownloadModel&) = default;
};

// "bookmark_duplicates": Bookmarks that share one URL.
struct BookmarkDuplicates {
  friend bool operator==(const BookmarkDuplicates&, const BookmarkDuplicates&) = default;
};

// "bookmark_dead_links": Bookmarks with dead links.
struct BookmarkDeadLinks {
  friend bool operator==(const BookmarkDeadLinks&, const BookmarkDeadLinks&) = default;
};

// "pause": Pause background indexing.
struct Pause {
  friend bool operator==(const Pause&, const Pause&) = default;
};

// "resume": Resume background indexing.
struct Resume {
  friend bool operator==(const Resume&, const Resume&) = default;
};

// "get_settings": The user settings.
struct GetSettings {
  friend bool operator==(const GetSettings&, const GetSettings&) = default;
};

// "set_settings": Replace the user settings, whole.
struct SetSettings {
  Settings settings;
  friend bool operator==(const SetSettings&, const SetSettings&) = default;
};

// "reindex": Ask the service to re-index (the service does not read item_id).
struct Reindex {
  std::optional<std::int64_t> item_id;
  friend bool operator==(const Reindex&, const Reindex&) = default;
};

// "shutdown": Stop the service.
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

// "locate": Where an item is: its URI, title and kind.
struct Locate {
  std::int64_t item_id = 0;
  friend bool operator==(const Locate&, const Locate&) = default;
};

// "largest": The largest files (or folders, with their sizes), optionally inside one folder.
struct Largest {
  bool folders = false;
  std::optional<std::string> path;
  Filters filters;
  std::uint64_t min_size = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const Largest&, const Largest&) = default;
};

// "file_duplicates": Groups of identical files.
struct FileDuplicates {
  std::uint64_t min_size = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const FileDuplicates&, const FileDuplicates&) = default;
};

}  // namespace tavo_ipc::request
