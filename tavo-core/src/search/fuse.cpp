// Fusion keeps its accumulator as a list searched linearly: at most three legs of 200 entries
// reach it per search, where a hash table costs more than it saves.
#include "tavo_core/search/fuse.hpp"

#include <algorithm>
#include <cmath>

#include "search/text.hpp"

namespace tavo_core::search {

namespace fuse {

// Adds up reciprocal ranks, so lists with incomparable scores can be combined by position alone.
// An id first in one list and third in another gets 1/61 + 1/63, about 0.0323, ahead of an id
// first in one list only (about 0.0164).
std::vector<std::pair<std::int64_t, float>> fuse(std::span<const std::vector<Ranked>> lists,
                                                 std::int64_t now) {
  struct Acc {
    std::int64_t id;
    double score;
    std::int64_t modified_at;
  };
  std::vector<Acc> acc;
  for (const auto& list : lists) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const double add = 1.0 / (60.0 + static_cast<double>(i + 1));
      auto it = std::find_if(acc.begin(), acc.end(), [&](const Acc& a) { return a.id == list[i].id; });
      if (it != acc.end())
        it->score += add;
      else
        acc.push_back({list[i].id, add, list[i].modified_at});
    }
  }
  for (auto& a : acc) {
    // Subtraction in 128 bits: extreme stored times must not overflow.
    const __int128 diff = static_cast<__int128>(now) - a.modified_at;
    // A modification time in the future counts as age zero, which keeps the boost below at 5% or
    // less.
    const double age = diff < 0 ? 0.0 : static_cast<double>(diff);
    const double days = age / 86400.0;
    // The boost halves every 90 days: a factor of 1.05 for a fresh item, 1.025 after 90 days,
    // close to 1 for old ones. It mostly settles near ties, as ranks 1 and 2 of one list differ by
    // about 1.6%.
    a.score *= 1.0 + 0.05 * std::exp2(-days / 90.0);
  }
  // Ids are unique in acc, so the last comparison makes the order fully determined.
  std::stable_sort(acc.begin(), acc.end(), [](const Acc& a, const Acc& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.modified_at != b.modified_at) return a.modified_at > b.modified_at;
    return a.id < b.id;
  });
  std::vector<std::pair<std::int64_t, float>> out;
  out.reserve(acc.size());
  for (const auto& a : acc) out.emplace_back(a.id, static_cast<float>(a.score));
  return out;
}

}  // namespace fuse

// Returns 2 when the terms joined by spaces equal the name or its stem, 1 when each term occurs
// somewhere in it, else 0. For "Budget 2024.xlsx", the terms budget, 2024 give 2 and 2024, budget
// give 1.
std::uint8_t name_match(std::string_view name, std::span<const std::string> terms) {
  if (terms.empty()) return 0;
  const std::string lname = text::lower(name);
  std::string joined;
  for (const auto& t : terms) {
    if (!joined.empty() || &t != &terms.front()) joined += ' ';
    joined += t;
  }
  joined = text::lower(joined);
  // Only the last extension is cut: "a.tar.gz" has the stem "a.tar".
  const auto dot = lname.rfind('.');
  const std::string_view stem =
      dot == std::string::npos ? std::string_view(lname) : std::string_view(lname).substr(0, dot);
  if (lname == joined || stem == joined) return 2;
  for (const auto& t : terms)
    if (lname.find(text::lower(t)) == std::string::npos) return 0;
  return 1;
}

}  // namespace tavo_core::search
