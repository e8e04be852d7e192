// Full-text match expressions: a user's free query text turned into FTS5 MATCH operands.
//
// The operands are cut exactly like the indexed text (squash and CJK bigrams, textnorm.hpp), so a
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

namespace tavo_core::store {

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

}  // namespace tavo_core::store
