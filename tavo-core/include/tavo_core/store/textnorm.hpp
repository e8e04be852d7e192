// Text normalisation for the full-text tables, and the two character classes it rests on.
//
// The trigram title table indexes squash(title) beside the title, so "wppcontract" finds
// "WPP_Contract.pdf". The unicode61 tables (chunk text, titles) only split at separators; fed
// with cjk_bigrams, every pair of neighbouring CJK characters becomes a token, so two-character
// Chinese words are found without scanning. The query side cuts its input with the same functions
// and classes, so queries and indexed text always agree. Both functions are registered as the SQL
// functions tavo_squash and tavo_cjk_bigrams and run inside triggers: each is one pass with no
// lookups beyond the class tests. Inputs are UTF-8; ill-formed bytes are read as U+FFFD.
//
// Full-text match expressions: a user's free query text turned into FTS5 MATCH operands.
//
// The operands are cut exactly like the indexed text (squash and CJK bigrams, above), so a
// query finds what indexing wrote. Every word of the query ends up inside an FTS5 string: only
// letters, digits and the separators this module writes itself (quotes, spaces, "*", AND, OR,
// parentheses, column filters) ever reach the MATCH operand, so text that looks like FTS5 syntax
// (NEAR(, title:x, AND, unpaired quotes) is searched for literally and never changes the query.
// Control characters (U+0000 to U+001F, U+007F to U+009F) count as blanks between words: a NUL
// inside an FTS5 string would end it early and make the statement fail.
//
// Nothing here touches the database. A query that yields no term yields no expression; the caller
// then runs no full-text statement at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo_core::store::textnorm {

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

// ---- match expressions (the query side) ----

// One piece of a chunk-table operand and whether a trailing prefix star may be appended to it.
struct MatchTerm {
  std::string expr;
  bool star_allowed = false;
};

// FTS5 string quoting: the text between double quotes, every inner double quote doubled.
std::string quote(std::string_view s);

// Operand for the chunk table `chunk_fts` (unicode61 tokens over CJK bigrams). Quoted phrases of
// the query stay phrases; only the last term may become a prefix query. None when nothing is left
// to search for (blanks, punctuation, an empty phrase).
std::optional<std::string> text_match_expr(std::string_view query);

// Appends the terms of unquoted query text: one phrase per run of non-CJK alphanumerics in a
// whitespace word, one bigram phrase (or OR group) per CJK run.
void add_plain_terms(std::string_view text, std::vector<MatchTerm>& terms);

// Operand for the trigram title table `item_title_fts` (columns title, squashed) and the words too
// short for trigrams (fewer than 3 characters), unchanged and in query order.
std::pair<std::optional<std::string>, std::vector<std::string>> title_match_expr(std::string_view query);

// Operand for the bigram title table `item_title_bi` from the short words; none when the list is
// empty or one word cannot be expressed there (punctuation, CJK mixed with other characters).
std::optional<std::string> title_short_expr(const std::vector<std::string>& words);

}  // namespace tavo_core::store::textnorm
