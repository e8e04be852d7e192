/*
 * Turns a scored vocabulary into a byte trie held in flat arrays and uses it to find the
 * best-scoring split of a text. build() checks the vocabulary, sorts it and lays out the trie;
 * encode() walks the trie through child() from each character start and then follows the best path
 * backwards. The sorted order from build() is what child() relies on when it searches. encode()
 * changes no member and keeps its scratch table per thread.
 */
#include "tokenizer/unigram.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_set>

#include "tavo_platform/utf8.hpp"

namespace tavo_models::tokenizer {

namespace {

constexpr double kUnkPenalty = 10.0;
constexpr std::uint32_t kNone = 0;  // node 0 is the root, never anyone's child

}  // namespace

std::expected<Unigram, std::string> Unigram::build(std::vector<std::pair<std::string, double>> vocab,
                                                   std::uint32_t unk_id) {
  if (vocab.empty()) return std::unexpected("Unigram vocabulary is empty");
  if (unk_id >= vocab.size()) return std::unexpected("Unigram unk_id is outside the vocabulary");
  // Ids are stored as int32 in piece_, where -1 means that no entry ends at the node.
  if (vocab.size() > std::numeric_limits<std::int32_t>::max())
    return std::unexpected("Unigram vocabulary is too large");
  Unigram m;
  m.unk_id_ = unk_id;
  double min_score = std::numeric_limits<double>::infinity();
  m.scores_.reserve(vocab.size());
  for (const auto& [piece, score] : vocab) {
    m.scores_.push_back(score);
    min_score = std::min(min_score, score);
  }
  m.unk_score_ = min_score - kUnkPenalty;

  // Sorted (piece, id) pairs; a piece that occurs twice keeps its first id, as a map would.
  std::vector<std::uint32_t> order;
  order.reserve(vocab.size());
  // Holds views into the strings of `vocab`, so `vocab` must not be changed while this set is in
  // use.
  std::unordered_set<std::string_view> seen;
  for (std::uint32_t i = 0; i < vocab.size(); ++i) {
    // Skipped entries get no place in the trie but keep their slot in scores_, so ids still equal
    // positions.
    if (vocab[i].first.empty()) continue;
    if (!seen.insert(vocab[i].first).second) continue;
    order.push_back(i);
  }
  // std::string compares bytes as unsigned values, so siblings come out with ascending labels, as
  // child() needs. A piece also sorts before the longer ones that begin with it.
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return vocab[a].first < vocab[b].first; });

  // Breadth-first over ranges of the sorted pieces that share a prefix: each node's children are
  // allocated together, so they end up side by side.
  struct Range {
    std::uint32_t node;
    std::size_t lo, hi, depth;
  };
  m.first_child_.push_back(0);
  m.child_count_.push_back(0);
  m.label_.push_back(0);
  m.piece_.push_back(-1);
  std::deque<Range> todo{{0, 0, order.size(), 0}};
  while (!todo.empty()) {
    Range r = todo.front();
    todo.pop_front();
    std::size_t lo = r.lo;
    // With duplicates gone, at most one piece of the range ends at this depth, and sorting has put
    // it first.
    if (lo < r.hi && vocab[order[lo]].first.size() == r.depth) {
      m.piece_[r.node] = static_cast<std::int32_t>(order[lo]);
      ++lo;
    }
    const auto first = static_cast<std::uint32_t>(m.label_.size());
    std::uint32_t count = 0;
    // Each run of equal bytes at this depth becomes one child. For "a", "ab", "b" the root makes
    // node 1 for 'a' with range 0..2 and node 2 for 'b' with 2..3; node 1 then takes "a" as its
    // own piece and makes node 3 for "ab".
    for (std::size_t i = lo; i < r.hi;) {
      const auto byte = static_cast<std::uint8_t>(vocab[order[i]].first[r.depth]);
      std::size_t j = i + 1;
      while (j < r.hi && static_cast<std::uint8_t>(vocab[order[j]].first[r.depth]) == byte) ++j;
      const auto node = static_cast<std::uint32_t>(m.label_.size());
      m.first_child_.push_back(0);
      m.child_count_.push_back(0);
      m.label_.push_back(byte);
      m.piece_.push_back(-1);
      if (r.node == 0) m.root_child_[byte] = node;
      todo.push_back({node, i, j, r.depth + 1});
      ++count;
      i = j;
    }
    m.first_child_[r.node] = first;
    m.child_count_[r.node] = static_cast<std::uint16_t>(count);  // at most 256 labels
  }
  return m;
}

std::uint32_t Unigram::child(std::uint32_t node, std::uint8_t byte) const {
  if (node == 0) return root_child_[byte];
  const std::uint32_t first = first_child_[node];
  const std::uint32_t n = child_count_[node];
  // Short lists are scanned in order and can stop at the first larger label; longer ones use a
  // binary search.
  if (n <= 8) {
    for (std::uint32_t k = first; k < first + n; ++k) {
      if (label_[k] == byte) return k;
      if (label_[k] > byte) break;
    }
    return kNone;
  }
  const auto begin = label_.begin() + first, end = begin + n;
  const auto it = std::lower_bound(begin, end, byte);
  return (it != end && *it == byte) ? static_cast<std::uint32_t>(it - label_.begin()) : kNone;
}

// best[i] describes the best path covering the first i bytes. Since `at` moves forward, best[at]
// is final when it is read, and it is always reached, because each character start offers a step
// over exactly that character.
void Unigram::encode(std::string_view s, std::vector<std::uint32_t>& out) const {
  if (s.empty()) return;
  struct Best {
    double score = 0;
    std::uint32_t id = 0;
    std::int32_t starts_at = -1;  // -1: no path ends here yet
  };
  thread_local std::vector<Best> best;
  best.assign(s.size() + 1, Best{});
  best[0].starts_at = 0;
  for (std::size_t at = 0; at < s.size();) {
    const int n = tavo_platform::utf8::sequence_length(s, at);
    const std::size_t char_len = static_cast<std::size_t>(n > 0 ? n : -n);
    const double base = best[at].score;
    bool single = false;
    std::uint32_t node = 0;
    for (std::size_t end = at; end < s.size();) {
      node = child(node, static_cast<std::uint8_t>(s[end]));
      if (node == kNone) break;
      ++end;
      const std::int32_t id = piece_[node];
      if (id < 0) continue;
      const double cand = base + scores_[static_cast<std::size_t>(id)];
      Best& target = best[end];
      // On equal scores the earlier candidate stays, which is the one with the smaller start and
      // so the longer last piece.
      if (target.starts_at < 0 || cand > target.score) {
        target = {cand, static_cast<std::uint32_t>(id), static_cast<std::int32_t>(at)};
      }
      if (end - at == char_len) single = true;
    }
    // The unknown token is offered only where no entry covers exactly this one character, even if
    // longer entries begin here.
    if (!single) {
      const double cand = base + unk_score_;
      Best& target = best[at + char_len];
      if (target.starts_at < 0 || cand > target.score) {
        target = {cand, unk_id_, static_cast<std::int32_t>(at)};
      }
    }
    at += char_len;
  }
  const std::size_t from = out.size();
  // Follows starts_at from the end to 0, which yields the ids in reverse. With scores a = -1, b =
  // -1, ab = -1.5, the path "a" "b" reaches -2 and loses, so best[2] leads straight back to 0 and
  // only "ab" is written.
  for (std::size_t end = s.size(); end > 0;) {
    const Best& b = best[end];
    out.push_back(b.id);
    end = static_cast<std::size_t>(b.starts_at);
  }
  // Works from `from` onwards, so ids that earlier calls put into `out` are neither reversed nor
  // merged.
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
  // Neighbouring unknown tokens become one.
  auto last = std::unique(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                          [&](std::uint32_t a, std::uint32_t b) { return a == unk_id_ && b == unk_id_; });
  out.erase(last, out.end());
}

}  // namespace tavo_models::tokenizer
