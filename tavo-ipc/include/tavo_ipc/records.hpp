// The value records that requests carry: search filters, the user settings, a tag to attach,
// and the two enumerations (how much of an item to read, the indexing resource mode).
// None of them can fail to be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo_ipc {

// Narrowing conditions of "search", "timeline" and "largest". All members at their defaults
// place no condition at all; set members take precedence over what a search parses from its
// query text. Bounds and lists are carried as given (no order or length checks).
struct Filters {
  std::optional<std::pair<std::int64_t, std::int64_t>> time;  // modification time, both inclusive
  std::vector<std::string> kinds;                             // kinds to keep; empty keeps all
  std::vector<std::string> exclude_kinds;                     // kinds to leave out
  std::vector<std::string> sources;                           // "fs", "bookmark"; empty keeps both
  std::optional<std::string> path_prefix;                     // absolute path or folder name
  std::vector<std::string> tags;                              // tag names an item must carry
  friend bool operator==(const Filters&, const Filters&) = default;
};

// How much background indexing may use the machine, from most to least.
enum class SchedulerMode : std::uint8_t { Aggressive, Balanced, Eco };

// How much of an item a "read" request wants.
enum class ReadLevel : std::uint8_t { Outline, Section, Full };

// The user-editable settings, sent whole by "set_settings" and returned by "settings". The
// record carries any text for sensitive_mode and model; the service accepts only "outline" /
// "deny" and "e5-small" / "bge-m3".
struct Settings {
  bool bookmark_fetch = false;
  std::vector<std::string> sensitive;
  std::string sensitive_mode;
  SchedulerMode mode = SchedulerMode::Aggressive;
  std::string model;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The record's own default model name, "bge-m3" (not the service's configured default).
std::string default_model_name();

// One tag to attach; an absent facet is filed by the service under "custom".
struct TagInput {
  std::string name;
  std::optional<std::string> facet;
  friend bool operator==(const TagInput&, const TagInput&) = default;
};

}  // namespace tavo_ipc
