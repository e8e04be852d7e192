// The answer to "status": one snapshot of the indexing service — life state, progress per
// index level, the scheduler, the embedding model (with a model switch or download under way),
// bookmark counters, the HTTP address, process id, start time, full disk access and the number
// of indexed folders. `LevelProgress` and `Progress` also carry the "sources" answer's
// per-source progress.
//
// "reason" of `SchedulerInfo` is the one member here that is left out when absent; every other
// absent member is written as null. The records check no value against another ("done" may
// exceed "total") and carry any text in their state and reason words.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "tavo_ipc/describe.hpp"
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

namespace tavo_ipc::response {

// "status"
struct Status {
  DaemonState daemon = DaemonState::Starting;
  LevelProgress levels;
  SchedulerInfo scheduler;
  EmbedderInfo embedder;
  std::uint32_t pid = 0;
  std::optional<BookmarkStatus> bookmarks;  // absent when bookmark indexing is off
  std::optional<std::string> http;          // "127.0.0.1:7739"; absent when the interface is off
  std::optional<std::int64_t> started_at;
  std::optional<bool> full_disk_access;  // absent when the service cannot tell
  std::optional<std::uint64_t> folders;
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace tavo_ipc::response

namespace tavo_ipc::json {

template <>
struct DescribeEnum<DaemonState> {
  static constexpr std::array<std::string_view, 5> names = {"starting", "reconciling", "ready", "paused",
                                                            "shutting_down"};
};

template <>
struct Describe<Progress> {
  static constexpr std::string_view name = "struct Progress";
  static constexpr auto members = std::make_tuple(required("done", &Progress::done), required("total", &Progress::total));
};

template <>
struct Describe<LevelProgress> {
  static constexpr std::string_view name = "struct LevelProgress";
  static constexpr auto members =
      std::make_tuple(required("l0", &LevelProgress::l0), required("l1", &LevelProgress::l1),
                      required("l2", &LevelProgress::l2), required("l3", &LevelProgress::l3));
};

template <>
struct Describe<SchedulerInfo> {
  static constexpr std::string_view name = "struct SchedulerInfo";
  static constexpr auto members =
      std::make_tuple(required("mode", &SchedulerInfo::mode), required("state", &SchedulerInfo::state),
                      required("workers", &SchedulerInfo::workers),
                      left_out("reason", &SchedulerInfo::reason, Tail::MayBeMissing));
};

template <>
struct Describe<ModelSwitch> {
  static constexpr std::string_view name = "struct ModelSwitch";
  static constexpr auto members =
      std::make_tuple(required("from", &ModelSwitch::from), required("to", &ModelSwitch::to),
                      required("done", &ModelSwitch::done), required("total", &ModelSwitch::total));
};

template <>
struct Describe<ModelDownload> {
  static constexpr std::string_view name = "struct ModelDownload";
  static constexpr auto members =
      std::make_tuple(required("state", &ModelDownload::state), required("done", &ModelDownload::done),
                      required("total", &ModelDownload::total),
                      nullable("error", &ModelDownload::error, Tail::MayBeMissing),
                      nullable("error_kind", &ModelDownload::error_kind, Tail::MayBeMissing));
};

template <>
struct Describe<EmbedderInfo> {
  static constexpr std::string_view name = "struct EmbedderInfo";
  static constexpr auto members = std::make_tuple(
      nullable("model_id", &EmbedderInfo::model_id), required("available", &EmbedderInfo::available),
      nullable("reason", &EmbedderInfo::reason, Tail::MayBeMissing),
      nullable("configured", &EmbedderInfo::configured, Tail::MayBeMissing),
      nullable("switch", &EmbedderInfo::model_switch, Tail::MayBeMissing),
      nullable("download", &EmbedderInfo::download, Tail::MayBeMissing));
};

template <>
struct Describe<BookmarkStatus> {
  static constexpr std::string_view name = "struct BookmarkStatus";
  static constexpr auto members = std::make_tuple(
      required("sources", &BookmarkStatus::sources), required("items", &BookmarkStatus::items),
      required("dead_links", &BookmarkStatus::dead_links),
      required("duplicate_groups", &BookmarkStatus::duplicate_groups), required("fetch", &BookmarkStatus::fetch));
};

template <>
struct Describe<response::Status> {
  static constexpr std::string_view tag = "status";
  static constexpr std::string_view name = "struct variant ResponseBody::Status";
  static constexpr auto members = std::make_tuple(
      required("daemon", &response::Status::daemon), required("levels", &response::Status::levels),
      required("scheduler", &response::Status::scheduler), required("embedder", &response::Status::embedder),
      defaulted("pid", &response::Status::pid),
      nullable("bookmarks", &response::Status::bookmarks, Tail::MayBeMissing),
      nullable("http", &response::Status::http, Tail::MayBeMissing),
      nullable("started_at", &response::Status::started_at, Tail::MayBeMissing),
      nullable("full_disk_access", &response::Status::full_disk_access, Tail::MayBeMissing),
      nullable("folders", &response::Status::folders, Tail::MayBeMissing));
};

}  // namespace tavo_ipc::json
