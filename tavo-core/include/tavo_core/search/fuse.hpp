// Rank fusion of the retrieval legs and the file-name tier. Both are pure functions: the searcher
// feeds them the legs' rankings of result groups and the terms of the query.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo_core::search {

namespace fuse {

// One entry of a leg's ranked list (best first; rank = 1-based position).
struct Ranked {
  std::int64_t id = 0;           // the ranked thing; equal ids in different legs are one thing
  std::int64_t modified_at = 0;  // Unix seconds (for a group: its newest member)
};

// Reciprocal-rank fusion: each entry at rank r adds 1 / (60 + r) to its id, in the order the
// lists are given; an id keeps the modification time of its first appearance. Each score is then
// boosted by 1 + 0.05 · 2^(−age_days / 90) (a future time counts as age 0), and the ids are sorted
// by score, then newer time, then smaller id. Scores are summed in double and narrowed at the end.
std::vector<std::pair<std::int64_t, float>> fuse(std::span<const std::vector<Ranked>> lists,
                                                 std::int64_t now);

}  // namespace fuse

// How well a file name matches the query terms: 2 when the lower-cased name, or its stem (the
// name before its last '.'), equals the terms joined by one blank and lower-cased; 1 when every
// lower-cased term is a substring of the lower-cased name; 0 otherwise, and always 0 without terms.
std::uint8_t name_match(std::string_view name, std::span<const std::string> terms);

}  // namespace tavo_core::search
