// The records of the "status" answer: one snapshot of the indexing service — life state,
// progress per index level, the scheduler, the embedding model (with a model switch or
// download under way) and bookmark counters. `LevelProgress` and `Progress` also carry the
// "sources" answer's per-source progress.
//
// "reason" of `SchedulerInfo` is the one member here that is left out when absent; every other
// absent member is written as null. The records check no value against another ("done" may
// exceed "total") and carry any text in their state and reason words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavo_ipc/records.hpp"

namespace tavo_ipc {

// The service's life state. The service reports a pause through its scheduler record and never
// sends Paused, but readers accept it.
enum class DaemonState : std::uint8_t { Starting, Reconciling, Ready, Paused, ShuttingDown };

struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};

// Items that reached each index level out of those counted for it.
struct LevelProgress {
  Progress l0;  // known by metadata
  Progress l1;  // text extracted
  Progress l2;  // embedded
  Progress l3;  // the highest level the index admits
  friend bool operator==(const LevelProgress&, const LevelProgress&) = default;
};

struct SchedulerInfo {
  SchedulerMode mode = SchedulerMode::Aggressive;
  std::string state;  // "paused", "idle", "throttled", "running"
  std::uint32_t workers = 0;
  // "user", "low_battery", "cpu_busy", "on_battery", "user_active"; absent when indexing is
  // not held back or no cause is named.
  std::optional<std::string> reason;
  friend bool operator==(const SchedulerInfo&, const SchedulerInfo&) = default;
};

// A re-embedding under way after the model changed.
struct ModelSwitch {
  std::string from;
  std::string to;
  std::uint64_t done = 0;   // vectors made with the new model
  std::uint64_t total = 0;  // vectors held for the old one
  friend bool operator==(const ModelSwitch&, const ModelSwitch&) = default;
};

// The most recent model download since the service started.
struct ModelDownload {
  std::string state;  // "downloading", "done", "failed"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;       // set when failed
  std::optional<std::string> error_kind;  // "network", "checksum" or "disk" when failed
  friend bool operator==(const ModelDownload&, const ModelDownload&) = default;
};

struct EmbedderInfo {
  std::optional<std::string> model_id;  // "bge-m3@v1", "multilingual-e5-small@v1"
  bool available = false;
  std::optional<std::string> reason;      // why no model is available
  std::optional<std::string> configured;  // the configuration's short name
  std::optional<ModelSwitch> model_switch;
  std::optional<ModelDownload> download;
  friend bool operator==(const EmbedderInfo&, const EmbedderInfo&) = default;
};

struct BookmarkStatus {
  std::uint64_t sources = 0;
  std::uint64_t items = 0;
  std::uint64_t dead_links = 0;
  std::uint64_t duplicate_groups = 0;
  bool fetch = false;
  friend bool operator==(const BookmarkStatus&, const BookmarkStatus&) = default;
};

}  // namespace tavo_ipc
