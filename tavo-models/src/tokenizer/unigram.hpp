// The Unigram subword model: the most probable split of a piece of text into vocabulary
// entries (Viterbi over the byte positions, scores summed in double precision as the tokenizers
// library does). A character that no entry covers becomes the unknown token, scored the lowest
// score minus 10; neighbouring unknown tokens merge into one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo_models::tokenizer {

class Unigram {
 public:
  static std::expected<Unigram, std::string> build(std::vector<std::pair<std::string, double>> vocab,
                                                   std::uint32_t unk_id);

  // Appends the ids of `piece` (valid UTF-8) to `out`.
  void encode(std::string_view piece, std::vector<std::uint32_t>& out) const;

  std::size_t size() const { return scores_.size(); }

 private:
  // A byte trie whose children sit side by side, ordered by label: node i's children are
  // first_child_[i] .. first_child_[i] + child_count_[i]. The root's children are also indexed
  // by byte for a direct first step.
  std::vector<std::uint32_t> first_child_;
  std::vector<std::uint16_t> child_count_;
  std::vector<std::uint8_t> label_;
  std::vector<std::int32_t> piece_;  // vocabulary id ending at this node, or -1
  std::uint32_t root_child_[256] = {};
  std::vector<double> scores_;
  std::uint32_t unk_id_ = 0;
  double unk_score_ = 0;

  std::uint32_t child(std::uint32_t node, std::uint8_t byte) const;
};

}  // namespace tavo_models::tokenizer
