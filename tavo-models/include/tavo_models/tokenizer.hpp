// A reader of the "tokenizer.json" format for the pieces the two catalogue models use: a
// Unigram model, the normalisers Precompiled (a SentencePiece character map), Replace, Strip and
// Sequence, the Metaspace pre-tokeniser, template or Roberta-style post-processing, and added
// tokens. Anything else in the file is refused when it is loaded, never silently tokenised
// another way.
//
// Truncation and padding are ours, not the file's: at most `max_length` tokens per text (special
// tokens included, cut at the end), and a batch padded at the end to its longest text with id 0.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo_models::tokenizer {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;  // 1 for a real token, 0 for padding
};

class Tokenizer {
 public:
  // Errors are the tokenizer's own message (English, naming what is wrong or unsupported).
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  static std::expected<Tokenizer, std::string> from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // At most `max_length` tokens per text, special tokens included; refused when the special
  // tokens alone do not fit.
  std::expected<void, std::string> set_truncation(std::size_t max_length);

  // The ids of one text: special tokens added, truncated, not padded. Any bytes are accepted
  // (ill-formed UTF-8 reads as U+FFFD).
  std::vector<std::uint32_t> encode(std::string_view text) const;

  // Every text encoded, then padded at the end to the longest one with id 0 and mask 0.
  std::vector<Encoding> encode_batch(std::span<const std::string_view> texts) const;

  // The ids the model gives the text before special tokens and truncation (for tests and the
  // benchmark, which compare with SentencePiece).
  std::vector<std::uint32_t> encode_plain(std::string_view text) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo_models::tokenizer
