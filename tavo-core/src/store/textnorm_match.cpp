// Query text → FTS5 operands. Works on Unicode scalar values: the query is decoded once (invalid
// UTF-8 becomes U+FFFD) and every piece written into an operand is re-encoded from the decoded
// form, so the operands are always valid UTF-8 whatever the caller passed in.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "tavo_core/store/textnorm.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::store::textnorm {
namespace {

using Chars = std::u32string;

Chars decode(std::string_view s) {
  Chars out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(tavo_platform::utf8::next_code_point(s, i));
  return out;
}

std::string encode(const Chars& cs) {
  std::string out;
  out.reserve(cs.size());
  for (char32_t c : cs) tavo_platform::utf8::append(out, c);
  return out;
}

// Control characters (NUL above all: FTS5 ends a quoted string there) separate words like blanks,
// so none ever reaches an operand or a LIKE pattern.
bool is_space(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return u_isUWhiteSpace(u) || u_charType(u) == U_CONTROL_CHAR;
}

bool is_word_char(char32_t c) {
  return is_letter_or_digit(c);
}

// Full lower-case mapping of a whole word, with the context rule for the final sigma.
std::string lower_word(const Chars& word) {
  const std::string utf8 = encode(word);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<Chars> whitespace_words(const Chars& text) {
  std::vector<Chars> words;
  Chars cur;
  for (char32_t c : text) {
    if (is_space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// The maximal runs of letters or digits, each lower-cased as a whole.
std::vector<std::string> alnum_words(const Chars& text) {
  std::vector<std::string> words;
  Chars cur;
  for (char32_t c : text) {
    if (is_word_char(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      words.push_back(lower_word(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(lower_word(cur));
  return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool all_ascii_digits(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

std::vector<std::string> overlapping_pairs(const Chars& run) {
  std::vector<std::string> pairs;
  for (size_t i = 0; i + 1 < run.size(); ++i) pairs.push_back(encode(Chars{run[i], run[i + 1]}));
  return pairs;
}

void add_cjk_run(const Chars& run, std::vector<MatchTerm>& terms) {
  if (run.size() == 1) {
    terms.push_back({quote(encode(run)) + "*", false});
    return;
  }
  const auto pairs = overlapping_pairs(run);
  if (run.size() <= 4) {
    terms.push_back({quote(join(pairs, " ")), false});
    return;
  }
  std::vector<std::string> quoted;
  for (const auto& p : pairs) quoted.push_back(quote(p));
  terms.push_back({"(" + join(quoted, " OR ") + ")", false});
}

void add_other_run(const Chars& run, std::vector<MatchTerm>& terms) {
  const auto words = alnum_words(run);
  if (words.empty()) return;
  terms.push_back({quote(join(words, " ")), !all_ascii_digits(words.back())});
}

bool all_cjk(const Chars& w) {
  for (char32_t c : w)
    if (!is_cjk(c)) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

// Query operands are AND-ed: a repeated one adds no condition, and FTS5 parses an AND chain in
// time quadratic in its length, so only the first kMaxOperands distinct ones are kept (a longer
// query matches by its leading words, a superset of what all of them would match).
constexpr std::size_t kMaxOperands = 64;

void keep_distinct(std::vector<std::string>& operands) {
  std::vector<std::string> kept;
  for (auto& o : operands) {
    if (kept.size() == kMaxOperands) break;
    if (std::find(kept.begin(), kept.end(), o) == kept.end()) kept.push_back(std::move(o));
  }
  operands = std::move(kept);
}

}  // namespace

void add_plain_terms(std::string_view text, std::vector<MatchTerm>& terms) {
  for (const Chars& word : whitespace_words(decode(text))) {
    Chars run;
    bool run_cjk = false;
    auto flush = [&] {
      if (run.empty()) return;
      if (run_cjk)
        add_cjk_run(run, terms);
      else
        add_other_run(run, terms);
      run.clear();
    };
    for (char32_t c : word) {
      const bool cjk = is_cjk(c);
      if (!run.empty() && cjk != run_cjk) flush();
      run_cjk = cjk;
      run.push_back(c);
    }
    flush();
  }
}

std::optional<std::string> text_match_expr(std::string_view query) {
  std::vector<MatchTerm> terms;
  std::string_view rest = query;
  for (;;) {
    const size_t open = rest.find('"');
    if (open == std::string_view::npos) break;
    const size_t close = rest.find('"', open + 1);
    if (close == std::string_view::npos) break;
    add_plain_terms(std::string(rest.substr(0, open)) + " ", terms);
    const auto words = alnum_words(decode(cjk_bigrams(rest.substr(open + 1, close - open - 1))));
    if (!words.empty()) terms.push_back({quote(join(words, " ")), false});
    rest = rest.substr(close + 1);
  }
  add_plain_terms(rest, terms);
  if (terms.empty()) return std::nullopt;
  if (terms.back().star_allowed) terms.back().expr += "*";
  std::vector<std::string> exprs;
  exprs.reserve(terms.size());
  for (auto& t : terms) exprs.push_back(std::move(t.expr));
  keep_distinct(exprs);
  return join(exprs, " AND ");
}

std::pair<std::optional<std::string>, std::vector<std::string>> title_match_expr(std::string_view query) {
  std::vector<std::string> exprs;
  std::vector<std::string> short_words;
  for (const Chars& w : whitespace_words(decode(query))) {
    const std::string word = encode(w);
    if (w.size() < 3) {
      short_words.push_back(word);
      continue;
    }
    const std::string sq = squash(word);
    if (decode(sq).size() < 3)
      exprs.push_back("title:" + quote(word));
    else
      exprs.push_back("(title:" + quote(word) + " OR squashed:" + quote(sq) + ")");
  }
  keep_distinct(exprs);
  keep_distinct(short_words);
  std::optional<std::string> operand;
  if (!exprs.empty()) operand = join(exprs, " AND ");
  return {std::move(operand), std::move(short_words)};
}

std::optional<std::string> title_short_expr(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::vector<std::string> exprs;
  for (const std::string& word : words) {
    const Chars w = decode(word);
    if (w.empty()) return std::nullopt;
    if (all_cjk(w)) {
      // The bigram table holds pair tokens (and lone characters as tokens of their own).
      if (w.size() == 1)
        exprs.push_back(quote(encode(w)) + "*");
      else if (w.size() == 2)
        exprs.push_back(quote(encode(w)));
      else
        exprs.push_back(quote(join(overlapping_pairs(w), " ")));
      continue;
    }
    for (char32_t c : w)
      if (!is_word_char(c) || is_cjk(c)) return std::nullopt;
    exprs.push_back(quote(lower_word(w)) + "*");
  }
  keep_distinct(exprs);
  return join(exprs, " AND ");
}

}  // namespace tavo_core::store::textnorm
