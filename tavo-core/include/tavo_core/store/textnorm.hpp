// Text normalisation for the full-text tables, and the two character classes it rests on.
//
// The trigram title table indexes squash(title) beside the title, so "wppcontract" finds
// "WPP_Contract.pdf". The unicode61 tables (chunk text, titles) only split at separators; fed
// with cjk_bigrams, every pair of neighbouring CJK characters becomes a token, so two-character
// Chinese words are found without scanning. The query side cuts its input with the same functions
// and classes, so queries and indexed text always agree. Both functions are registered as the SQL
// functions tavo_squash and tavo_cjk_bigrams and run inside triggers: each is one pass with no
// lookups beyond the class tests. Inputs are UTF-8; ill-formed bytes are read as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tavo_core::store {

// Hiragana and Katakana U+3040–U+30FF, CJK Extension A U+3400–U+4DBF, CJK Unified Ideographs
// U+4E00–U+9FFF, Hangul Syllables U+AC00–U+D7AF, CJK Compatibility Ideographs U+F900–U+FAFF, and
// U+20000–U+3134F (Extensions B to G with the gaps between them). Nothing else: not CJK
// punctuation (U+3000–U+303F), full-width forms, Bopomofo, Jamo or half-width katakana.
constexpr bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3134F);
}

// ASCII 0-9, A-Z, a-z; above U+007F, the Unicode property Alphabetic (Other_Alphabetic marks
// included) or general category Nd, Nl or No. CJK characters are letters by this rule.
bool is_letter_or_digit(char32_t c);

// The letters and digits of `text`, each replaced by its full, context-free lower-case mapping
// (U+0130 gives "i" + U+0307, capital sigma always σ), concatenated. Full-width letters stay
// full-width.
std::string squash(std::string_view text);

// `text` with each run of CJK characters replaced by " " + its overlapping pairs, each followed
// by " ", + " " (a single character: " c "). Everything else is copied byte for byte.
//   "付款合同" → " 付款 款合 合同  "     "abc合同def" → "abc 合同  def"
std::string cjk_bigrams(std::string_view text);

}  // namespace tavo_core::store
