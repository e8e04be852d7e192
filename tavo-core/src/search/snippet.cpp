// The snippet works on three views of one normalised text: N (UTF-8), L (N lower-cased, where
// terms are found by byte position) and C (N's code points, from which the snippet is cut). Full
// lower-casing can lengthen the text (U+0130 becomes two characters), so a character count taken
// in L is clamped to C before it is used there.
#include <algorithm>
#include <array>

#include "search/text.hpp"
#include "tavo_core/search/filters.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::search {

namespace {

constexpr std::size_t kLength = 200;  // characters of a snippet
constexpr std::size_t kBack = 66;     // characters looked at before the anchor
constexpr std::size_t kWindow = 120;  // bytes of L in which key terms are counted

constexpr std::array<std::string_view, 27> kStopWords = {
    "a",  "an",  "and", "are", "as", "at",   "be",  "by",   "for", "from", "has",  "have", "in",  "is",
    "it", "its", "of",  "on",  "or", "that", "the", "this", "to",  "was",  "were", "will", "with"};

bool is_stop_word(std::string_view w) {
  return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

// Characters of `s` before byte `pos` (ill-formed bytes count as one each, as U+FFFD).
std::size_t chars_before(std::string_view s, std::size_t pos) {
  std::size_t i = 0, n = 0;
  while (i < pos && i < s.size()) {
    tavo_platform::utf8::next_code_point(s, i);
    ++n;
  }
  return n;
}

// `pos + len` moved back to the start of the code point it falls in, so the window ends on a
// character boundary.
std::size_t boundary_at_or_before(std::string_view s, std::size_t end) {
  if (end >= s.size()) return s.size();
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::optional<std::size_t> find_anchor(const std::string& l, std::span<const std::string> terms) {
  if (terms.size() >= 2) {
    std::string phrase;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i) phrase += ' ';
      phrase += terms[i];
    }
    phrase = text::lower(phrase);
    if (!phrase.empty())
      if (auto p = l.find(phrase); p != std::string::npos) return p;
  }
  std::vector<std::string> lowered, keys;
  for (const auto& t : terms)
    if (auto lt = text::lower(t); !lt.empty()) lowered.push_back(std::move(lt));
  for (const auto& t : lowered)
    if (!is_stop_word(t)) keys.push_back(t);
  if (keys.empty()) keys = lowered;

  std::optional<std::size_t> best;
  std::size_t best_count = 0;
  for (const auto& key : keys) {
    for (std::size_t p = l.find(key); p != std::string::npos; p = l.find(key, p + key.size())) {
      const std::string_view window =
          std::string_view(l).substr(p, boundary_at_or_before(l, p + kWindow) - p);
      std::size_t count = 0;
      for (const auto& k : keys)
        if (window.find(k) != std::string_view::npos) ++count;
      if (!best || count > best_count || (count == best_count && p < *best)) {
        best = p;
        best_count = count;
      }
    }
  }
  return best;
}

std::string cut(std::u32string_view c, std::size_t start) {
  start = std::min(start, c.size());
  return text::utf8(text::trim_white(c.substr(start, kLength)));
}

// The last occurrence of `needle` in c[from, to), as the index just past it.
std::optional<std::size_t> last_end_of(std::u32string_view c, std::size_t from, std::size_t to,
                                       std::u32string_view needle) {
  const std::u32string_view span = c.substr(from, to - from);
  const auto p = span.rfind(needle);
  if (p == std::u32string_view::npos) return std::nullopt;
  return from + p + needle.size();
}

}  // namespace

std::string snippet(std::string_view raw, std::span<const std::string> terms) {
  std::string n;
  for (const auto& piece : text::split_white(raw)) {
    if (!n.empty()) n += ' ';
    n += piece;
  }
  const std::string l = text::lower(n);
  const std::u32string c = text::code_points(n);

  const auto anchor = find_anchor(l, terms);
  if (!anchor) return cut(c, 0);
  const std::size_t g = std::min(chars_before(l, *anchor), c.size());
  if (g < kBack + 1) return cut(c, 0);

  std::size_t start = g - kBack;
  std::optional<std::size_t> moved;
  for (char32_t mark : {U'。', U'！', U'？'}) {
    if (auto e = last_end_of(c, start, g, std::u32string_view(&mark, 1)); e && (!moved || *e > *moved))
      moved = e;
  }
  if (!moved) {
    for (std::u32string_view pair :
         {std::u32string_view(U". "), std::u32string_view(U"! "), std::u32string_view(U"? ")}) {
      if ((moved = last_end_of(c, start, g, pair))) break;
    }
  }
  if (moved) {
    start = *moved;
  } else if (text::is_alnum(c[start - 1]) && c[start] < 0x80 &&
             text::is_ascii_alnum(static_cast<char>(c[start]))) {
    for (std::size_t i = start; i < g; ++i) {
      if (text::is_white_space(c[i])) {
        start = i + 1;
        break;
      }
    }
  }
  start = std::min(start, g);
  return cut(c, start);
}

}  // namespace tavo_core::search
