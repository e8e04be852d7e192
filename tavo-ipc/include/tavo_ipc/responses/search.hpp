// The answers to "search" and "similar": ranked hits, one per distinct content, and for
// "search" how far the index was ready when the query ran.
//
// Every member of a hit is always written; "section" as null when there is none. A score that
// is not a finite number is written as null (and a reader then refuses the hit, since "score"
// is required): the search engine never produces one, so this only keeps the text valid JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavo_ipc/describe.hpp"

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

inline MatchReason default_match_reason() { return MatchReason::Name; }

}  // namespace tavo_ipc

namespace tavo_ipc::response {

// "search": the hits, best first.
struct Search {
  std::vector<Hit> hits;
  IndexStatus index_status = IndexStatus::Ready;
  friend bool operator==(const Search&, const Search&) = default;
};

// "similar": other copies of the item's content first, then the closest by meaning.
struct Similar {
  std::vector<Hit> hits;
  friend bool operator==(const Similar&, const Similar&) = default;
};

}  // namespace tavo_ipc::response

namespace tavo_ipc::json {

template <>
struct DescribeEnum<MatchReason> {
  static constexpr std::array<std::string_view, 3> names = {"text", "name", "meaning"};
};

template <>
struct DescribeEnum<IndexStatus> {
  static constexpr std::array<std::string_view, 3> names = {"ready", "reconciling", "starting"};
};

template <>
struct Describe<Hit> {
  static constexpr std::string_view name = "struct Hit";
  static constexpr auto members = std::make_tuple(
      required("item_id", &Hit::item_id), required("title", &Hit::title), required("uris", &Hit::uris),
      required("kind", &Hit::kind), required("source", &Hit::source),
      required("modified_at", &Hit::modified_at), required("snippet", &Hit::snippet),
      defaulted("restricted", &Hit::restricted), required("index_level", &Hit::index_level),
      defaulted("partial", &Hit::partial), defaulted("name_only", &Hit::name_only),
      defaulted("cloud_only", &Hit::cloud_only), defaulted("size", &Hit::size),
      required("score", &Hit::score), defaulted("matched", &Hit::matched, &default_match_reason),
      nullable("section", &Hit::section, Tail::MayBeMissing));
};

template <>
struct Describe<response::Search> {
  static constexpr std::string_view tag = "search";
  static constexpr std::string_view name = "struct variant ResponseBody::Search";
  static constexpr auto members = std::make_tuple(required("hits", &response::Search::hits),
                                                  required("index_status", &response::Search::index_status));
};

template <>
struct Describe<response::Similar> {
  static constexpr std::string_view tag = "similar";
  static constexpr std::string_view name = "struct variant ResponseBody::Similar";
  static constexpr auto members = std::make_tuple(required("hits", &response::Similar::hits));
};

}  // namespace tavo_ipc::json
