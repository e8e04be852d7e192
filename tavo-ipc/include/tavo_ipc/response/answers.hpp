// The answers to the tag requests ("tag", "confirm_tag", "remove_tag"), "timeline", "sources",
// "get_roots", "get_settings" and "locate".
//
// The two "reason" members are always written, as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavo_ipc/item.hpp"
#include "tavo_ipc/records.hpp"
#include "tavo_ipc/sources.hpp"
#include "tavo_ipc/timeline.hpp"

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
