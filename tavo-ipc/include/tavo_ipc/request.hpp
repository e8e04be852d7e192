// The request union: what a client asks the indexing service to do. It travels as the "body"
// of a `Request` on the socket, bare as an HTTP request body, and from the desktop's web
// interface. One JSON object tagged by "type" (the wire names below); the kinds are listed in
// the order of the protocol's kinds table, which is also the order the unknown-kind error text
// lists them in. Every member is always written; which rule each one follows is in its
// description. The union accepts every kind; who may send what is the service's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "tavo_ipc/describe.hpp"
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

namespace tavo_ipc {

// The kinds in the order of the kinds table.
using RequestKinds =
    std::variant<request::Hello, request::Search, request::Read, request::Status, request::Timeline,
                 request::Similar, request::Tag, request::Sources, request::ConfirmTag, request::RemoveTag,
                 request::GetRoots, request::Warm, request::SetRoots, request::DownloadModel,
                 request::BookmarkDuplicates, request::BookmarkDeadLinks, request::Pause, request::Resume,
                 request::GetSettings, request::SetSettings, request::Reindex, request::Shutdown,
                 request::Locate, request::Largest, request::FileDuplicates>;

// One request: exactly one kind.
struct RequestBody : RequestKinds {
  using Kinds = RequestKinds;
  using Kinds::Kinds;
  using Kinds::operator=;
  RequestBody() = default;
  friend bool operator==(const RequestBody&, const RequestBody&) = default;
};

}  // namespace tavo_ipc

namespace tavo_ipc::json {

template <>
struct DescribeUnion<RequestBody> {
  static constexpr std::string_view expected = "internally tagged enum RequestBody";
};

template <>
struct Codec<RequestBody> {
  static constexpr std::string_view expected = DescribeUnion<RequestBody>::expected;
  static void write(Writer& w, const RequestBody& v);
  static bool read(Reader& r, RequestBody& v);
};

template <>
struct Describe<request::Hello> {
  static constexpr std::string_view tag = "hello";
  static constexpr std::string_view name = "struct variant RequestBody::Hello";
  static constexpr auto members = std::make_tuple(required("client", &request::Hello::client),
                                                  required("protocol", &request::Hello::protocol));
};

template <>
struct Describe<request::Search> {
  static constexpr std::string_view tag = "search";
  static constexpr std::string_view name = "struct variant RequestBody::Search";
  static constexpr auto members = std::make_tuple(required("query", &request::Search::query),
                                                  defaulted("filters", &request::Search::filters),
                                                  required("limit", &request::Search::limit));
};

template <>
struct Describe<request::Read> {
  static constexpr std::string_view tag = "read";
  static constexpr std::string_view name = "struct variant RequestBody::Read";
  static constexpr auto members =
      std::make_tuple(required("item_id", &request::Read::item_id), required("level", &request::Read::level),
                      nullable("section", &request::Read::section), nullable("page", &request::Read::page));
};

template <>
struct Describe<request::Status> {
  static constexpr std::string_view tag = "status";
  static constexpr std::string_view name = "unit variant RequestBody::Status";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::Timeline> {
  static constexpr std::string_view tag = "timeline";
  static constexpr std::string_view name = "struct variant RequestBody::Timeline";
  static constexpr auto members =
      std::make_tuple(required("from", &request::Timeline::from), required("to", &request::Timeline::to),
                      defaulted("filters", &request::Timeline::filters),
                      nullable("limit", &request::Timeline::limit, Tail::MayBeMissing));
};

template <>
struct Describe<request::Similar> {
  static constexpr std::string_view tag = "similar";
  static constexpr std::string_view name = "struct variant RequestBody::Similar";
  static constexpr auto members = std::make_tuple(required("item_id", &request::Similar::item_id),
                                                  required("limit", &request::Similar::limit));
};

template <>
struct Describe<request::Tag> {
  static constexpr std::string_view tag = "tag";
  static constexpr std::string_view name = "struct variant RequestBody::Tag";
  static constexpr auto members =
      std::make_tuple(required("item_id", &request::Tag::item_id), required("tags", &request::Tag::tags));
};

template <>
struct Describe<request::Sources> {
  static constexpr std::string_view tag = "sources";
  static constexpr std::string_view name = "unit variant RequestBody::Sources";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::ConfirmTag> {
  static constexpr std::string_view tag = "confirm_tag";
  static constexpr std::string_view name = "struct variant RequestBody::ConfirmTag";
  static constexpr auto members = std::make_tuple(required("item_id", &request::ConfirmTag::item_id),
                                                  required("name", &request::ConfirmTag::name));
};

template <>
struct Describe<request::RemoveTag> {
  static constexpr std::string_view tag = "remove_tag";
  static constexpr std::string_view name = "struct variant RequestBody::RemoveTag";
  static constexpr auto members = std::make_tuple(required("item_id", &request::RemoveTag::item_id),
                                                  required("name", &request::RemoveTag::name));
};

template <>
struct Describe<request::GetRoots> {
  static constexpr std::string_view tag = "get_roots";
  static constexpr std::string_view name = "unit variant RequestBody::GetRoots";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::Warm> {
  static constexpr std::string_view tag = "warm";
  static constexpr std::string_view name = "unit variant RequestBody::Warm";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::SetRoots> {
  static constexpr std::string_view tag = "set_roots";
  static constexpr std::string_view name = "struct variant RequestBody::SetRoots";
  static constexpr auto members = std::make_tuple(required("roots", &request::SetRoots::roots));
};

template <>
struct Describe<request::DownloadModel> {
  static constexpr std::string_view tag = "download_model";
  static constexpr std::string_view name = "unit variant RequestBody::DownloadModel";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::BookmarkDuplicates> {
  static constexpr std::string_view tag = "bookmark_duplicates";
  static constexpr std::string_view name = "unit variant RequestBody::BookmarkDuplicates";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::BookmarkDeadLinks> {
  static constexpr std::string_view tag = "bookmark_dead_links";
  static constexpr std::string_view name = "unit variant RequestBody::BookmarkDeadLinks";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::Pause> {
  static constexpr std::string_view tag = "pause";
  static constexpr std::string_view name = "unit variant RequestBody::Pause";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::Resume> {
  static constexpr std::string_view tag = "resume";
  static constexpr std::string_view name = "unit variant RequestBody::Resume";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::GetSettings> {
  static constexpr std::string_view tag = "get_settings";
  static constexpr std::string_view name = "unit variant RequestBody::GetSettings";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::SetSettings> {
  static constexpr std::string_view tag = "set_settings";
  static constexpr std::string_view name = "struct variant RequestBody::SetSettings";
  static constexpr auto members = std::make_tuple(required("settings", &request::SetSettings::settings));
};

template <>
struct Describe<request::Reindex> {
  static constexpr std::string_view tag = "reindex";
  static constexpr std::string_view name = "struct variant RequestBody::Reindex";
  static constexpr auto members = std::make_tuple(nullable("item_id", &request::Reindex::item_id));
};

template <>
struct Describe<request::Shutdown> {
  static constexpr std::string_view tag = "shutdown";
  static constexpr std::string_view name = "unit variant RequestBody::Shutdown";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::Locate> {
  static constexpr std::string_view tag = "locate";
  static constexpr std::string_view name = "struct variant RequestBody::Locate";
  static constexpr auto members = std::make_tuple(required("item_id", &request::Locate::item_id));
};

template <>
struct Describe<request::Largest> {
  static constexpr std::string_view tag = "largest";
  static constexpr std::string_view name = "struct variant RequestBody::Largest";
  static constexpr auto members = std::make_tuple(
      defaulted("folders", &request::Largest::folders),
      nullable("path", &request::Largest::path, Tail::MayBeMissing),
      defaulted("filters", &request::Largest::filters), defaulted("min_size", &request::Largest::min_size),
      required("limit", &request::Largest::limit));
};

template <>
struct Describe<request::FileDuplicates> {
  static constexpr std::string_view tag = "file_duplicates";
  static constexpr std::string_view name = "struct variant RequestBody::FileDuplicates";
  static constexpr auto members = std::make_tuple(defaulted("min_size", &request::FileDuplicates::min_size),
                                                  required("limit", &request::FileDuplicates::limit));
};

}  // namespace tavo_ipc::json
