// The answers to the tag requests ("tag", "confirm_tag", "remove_tag"), "timeline", "sources",
// "get_roots", "get_settings" and "locate", and the three records only they carry.
//
// "count" of `RootCandidate` is the one member here that is left out when absent (a count of 0
// is written); the two "reason" members are always written, as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavo_ipc/describe.hpp"
#include "tavo_ipc/records.hpp"
#include "tavo_ipc/responses/read.hpp"
#include "tavo_ipc/responses/status.hpp"

namespace tavo_ipc {

// One timeline row.
struct TimelineEntry {
  ItemSummary item;
  std::string event;  // "created" or "modified"
  std::int64_t at = 0;
  friend bool operator==(const TimelineEntry&, const TimelineEntry&) = default;
};

// One source of the index.
struct SourceInfo {
  std::int64_t id = 0;
  std::string kind;  // "fs" or "bookmark"
  std::string root;  // the folder or the bookmark file
  bool offline = false;
  LevelProgress levels;
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

// A folder under the home folder offered as an index root.
struct RootCandidate {
  std::string path;
  std::string name;
  std::optional<std::uint64_t> count;  // items already indexed under it; absent when uncounted
  friend bool operator==(const RootCandidate&, const RootCandidate&) = default;
};

}  // namespace tavo_ipc

namespace tavo_ipc::response {

// "tag": every tag the item carries after the change.
struct Tag {
  std::int64_t item_id = 0;
  std::vector<TagInfo> tags;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// "timeline"
struct Timeline {
  std::vector<TimelineEntry> entries;
  friend bool operator==(const Timeline&, const Timeline&) = default;
};

// "sources"
struct Sources {
  std::vector<SourceInfo> sources;
  friend bool operator==(const Sources&, const Sources&) = default;
};

// "roots": the answer to "get_roots".
struct Roots {
  std::vector<std::string> roots;
  std::string home;
  std::vector<RootCandidate> candidates;
  bool editable = false;
  std::optional<std::string> reason;  // why the roots are fixed; absent when editable
  friend bool operator==(const Roots&, const Roots&) = default;
};

// "settings": the answer to "get_settings".
struct Settings {
  tavo_ipc::Settings settings;
  bool editable = false;
  std::optional<std::string> reason;  // which environment variables fix the settings
  friend bool operator==(const Settings&, const Settings&) = default;
};

// "located": where an item is.
struct Located {
  std::int64_t item_id = 0;
  std::string uri;
  std::string title;
  std::string kind;
  friend bool operator==(const Located&, const Located&) = default;
};

}  // namespace tavo_ipc::response

namespace tavo_ipc::json {

template <>
struct Describe<TimelineEntry> {
  static constexpr std::string_view name = "struct TimelineEntry";
  static constexpr auto members =
      std::make_tuple(required("item", &TimelineEntry::item), required("event", &TimelineEntry::event),
                      required("at", &TimelineEntry::at));
};

template <>
struct Describe<SourceInfo> {
  static constexpr std::string_view name = "struct SourceInfo";
  static constexpr auto members =
      std::make_tuple(required("id", &SourceInfo::id), required("kind", &SourceInfo::kind),
                      required("root", &SourceInfo::root), required("offline", &SourceInfo::offline),
                      required("levels", &SourceInfo::levels));
};

template <>
struct Describe<RootCandidate> {
  static constexpr std::string_view name = "struct RootCandidate";
  static constexpr auto members =
      std::make_tuple(required("path", &RootCandidate::path), required("name", &RootCandidate::name),
                      left_out("count", &RootCandidate::count, Tail::MayBeMissing));
};

template <>
struct Describe<response::Tag> {
  static constexpr std::string_view tag = "tag";
  static constexpr std::string_view name = "struct variant ResponseBody::Tag";
  static constexpr auto members =
      std::make_tuple(required("item_id", &response::Tag::item_id), required("tags", &response::Tag::tags));
};

template <>
struct Describe<response::Timeline> {
  static constexpr std::string_view tag = "timeline";
  static constexpr std::string_view name = "struct variant ResponseBody::Timeline";
  static constexpr auto members = std::make_tuple(required("entries", &response::Timeline::entries));
};

template <>
struct Describe<response::Sources> {
  static constexpr std::string_view tag = "sources";
  static constexpr std::string_view name = "struct variant ResponseBody::Sources";
  static constexpr auto members = std::make_tuple(required("sources", &response::Sources::sources));
};

template <>
struct Describe<response::Roots> {
  static constexpr std::string_view tag = "roots";
  static constexpr std::string_view name = "struct variant ResponseBody::Roots";
  static constexpr auto members =
      std::make_tuple(required("roots", &response::Roots::roots), required("home", &response::Roots::home),
                      required("candidates", &response::Roots::candidates),
                      required("editable", &response::Roots::editable),
                      nullable("reason", &response::Roots::reason, Tail::MayBeMissing));
};

template <>
struct Describe<response::Settings> {
  static constexpr std::string_view tag = "settings";
  static constexpr std::string_view name = "struct variant ResponseBody::Settings";
  static constexpr auto members =
      std::make_tuple(required("settings", &response::Settings::settings),
                      required("editable", &response::Settings::editable),
                      nullable("reason", &response::Settings::reason, Tail::MayBeMissing));
};

template <>
struct Describe<response::Located> {
  static constexpr std::string_view tag = "located";
  static constexpr std::string_view name = "struct variant ResponseBody::Located";
  static constexpr auto members =
      std::make_tuple(required("item_id", &response::Located::item_id), required("uri", &response::Located::uri),
                      required("title", &response::Located::title), required("kind", &response::Located::kind));
};

}  // namespace tavo_ipc::json
