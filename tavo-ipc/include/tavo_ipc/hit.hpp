// The hit of the "search" and "similar" answers: one per distinct content, ranked.
//
// Every member of a hit is always written; "section" as null when there is none. A score that
// is not a finite number is written as null (and a reader then refuses the hit, since "score"
// is required): the search engine never produces one, so this only keeps the text valid JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo_ipc {

// Which retrieval leg produced a hit. A hit that does not say is a name match.
enum class MatchReason : std::uint8_t { Text, Name, Meaning };

// Readiness of the index when a search ran. The service refuses searches while starting, so
// it never sends Starting, but readers accept it.
enum class IndexStatus : std::uint8_t { Ready, Reconciling, Starting };

struct Hit {
  std::int64_t item_id = 0;
  std::string title;
  std::vector<std::string> uris;  // every item with this content, the hit's own item first
  std::string kind;
  std::string source;  // "fs" or "bookmark"
  std::int64_t modified_at = 0;
  std::string snippet;  // empty when the client may not see the text or there is none
  bool restricted = false;
  std::uint8_t index_level = 0;
  bool partial = false;  // indexing has not reached meaning yet
  bool name_only = false;
  bool cloud_only = false;
  std::uint64_t size = 0;
  float score = 0;
  MatchReason matched = MatchReason::Name;
  std::optional<std::uint32_t> section;  // outline section of the best passage
  friend bool operator==(const Hit&, const Hit&) = default;
};

}  // namespace tavo_ipc
