// The searcher: one free-text query over the index store. It parses the query, runs the three
// retrieval legs (file name on the calling thread, full text and meaning on two scoped threads),
// collapses copies of one content into one group, fuses the legs' rankings, re-orders by file-name
// tier, checks on disk that each group's files still exist (deleting the entries of vanished ones)
// and builds hits with snippets until the limit. A query made only of filter words lists the
// newest items that pass the filters. Every failure is the store's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tavo_core/clock.hpp"
#include "tavo_core/model/item.hpp"
#include "tavo_core/search/filters.hpp"
#include "tavo_core/search/policy.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_models/embedder.hpp"

namespace tavo_core::search {

using store::StoreError;
using Store = store::sqlite::SqliteStore;

// Why a hit was found; the values and order of the protocol's match reason.
enum class MatchReason : std::uint8_t { Text = 0, Name = 1, Meaning = 2 };

// Source id → source kind ("fs", "bookmark"), read once per call.
using SourceKinds = std::unordered_map<std::int64_t, std::string>;

// The key under which candidates collapse: a content hash, or the id of an item without one.
using Group = std::variant<model::Hash, std::int64_t>;

struct GroupInfo {
  std::optional<std::int64_t> chunk;  // where the snippet and section come from
  Group group;
  bool semantic_only = true;  // reached only by the meaning leg so far
};

// One search result; the fields in the order of the protocol's record.
struct Hit {
  std::int64_t item_id = 0;
  std::string title;
  std::vector<std::string> uris;  // every copy of the content, the primary first
  std::string kind;
  std::string source;  // the primary's source kind, empty when unknown
  std::int64_t modified_at = 0;
  std::string snippet;
  bool restricted = false;  // the primary lies under a sensitive folder
  std::uint8_t index_level = 0;
  bool partial = false;    // index level below 2
  bool name_only = false;  // level 0 and a state other than "ok"
  bool cloud_only = false;
  std::uint64_t size = 0;
  float score = 0;
  MatchReason matched = MatchReason::Text;
  std::optional<std::uint32_t> section;  // index into the primary content's sections
};

// The verdict on a list of items: fresh copies of those still there, ids of those whose files are
// gone. Items on an unreachable root, or whose file cannot be examined, are in neither list.
struct Checked {
  std::vector<model::Item> present;
  std::vector<std::int64_t> vanished;
};

// Per-search timing: each lap measures the work since the previous one.
class Laps {
 public:
  Laps();
  void lap(std::string_view label);
  // "label 1.2ms label 0.3ms …"
  std::string display() const;

 private:
  std::vector<std::pair<std::string_view, std::chrono::steady_clock::duration>> laps_;
  std::chrono::steady_clock::time_point since_;
};

// Built by the service for each request; keeps nothing between calls. Usable from several
// threads at once (the store and the embedder are).
struct Searcher {
  FolderPolicy sensitive;
  std::shared_ptr<const Store> store;
  clock::SharedClock clock;
  std::shared_ptr<tavo_models::Embedder> embedder;  // absent without a usable model
  std::int32_t tz_offset = 0;                       // seconds east of UTC

  // At most `limit` (≥ 1) hits, best first. `filters` are the caller's; they win over the ones
  // the query text expresses.
  std::expected<std::vector<Hit>, StoreError> search(std::string_view query, const Filters& filters,
                                                     std::size_t limit) const;
  // Items whose meaning is nearest to the item's (its first 16 chunks' mean vector), closest
  // first; empty when the item is unknown, denied, without content or vectors.
  std::expected<std::vector<Hit>, StoreError> similar(std::int64_t id, std::size_t limit) const;

  // The hit of one group (non-empty `items`): the primary is the unrestricted copy with the best
  // file-name tier, then the higher level, the newer file, the smaller id.
  std::expected<Hit, StoreError> hit(std::vector<model::Item> items, std::optional<std::int64_t> chunk,
                                     std::span<const std::string> terms, MatchReason matched, float score,
                                     const SourceKinds& kinds) const;
  // Whether the item's file is still there; a vanished item is deleted on the way.
  std::expected<bool, StoreError> still_there(std::int64_t id) const;
};

// Looks each item up and its file on disk (links not followed). A file reported missing (ENOENT,
// ENOTDIR) is vanished when its root can still be examined; any other failure to examine it, or a
// root that cannot be examined, leaves the item out of both lists and in the index. Offline items
// are left out; items without a file URI (bookmarks) are present.
std::expected<Checked, StoreError> check_hits(const Store& store, std::span<const std::int64_t> ids);
// Deletes the items (nothing for an empty list), with a log line.
std::expected<void, StoreError> cleanup(const Store& store, std::span<const std::int64_t> ids);

// The source-kind table.
std::expected<SourceKinds, StoreError> source_kinds(const Store& store);

}  // namespace tavo_core::search
