// SentencePiece's precompiled character map: a darts-clone double-array trie from UTF-8 keys to
// offsets into a blob of NUL-terminated replacement strings. The bytes come from a downloaded
// file, so every array access is bounds-checked.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo_models::tokenizer {

class CharsMap {
 public:
  // `blob`: a little-endian 32-bit trie size in bytes, the trie, then the replacement strings.
  static std::expected<CharsMap, std::string> parse(std::string_view blob);

  // The replacement of `chunk` as the tokenizers library applies it: the value of the shortest
  // key that is a prefix of `chunk` replaces the whole chunk; none when no key is a prefix.
  std::optional<std::string_view> transform(std::string_view chunk) const;

  // Appends the normalised form of `text` (valid UTF-8): grapheme clusters shorter than six bytes
  // are looked up whole first, then character by character; characters without an entry stay.
  void normalize(std::string_view text, std::string& out) const;

 private:
  std::vector<std::uint32_t> array_;
  std::string normalized_;
  // The replacement of each ASCII character alone, so plain text needs no trie walk.
  std::optional<std::string_view> ascii_[128];
};

}  // namespace tavo_models::tokenizer
