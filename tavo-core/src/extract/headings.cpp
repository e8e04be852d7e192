// Heading detection by numbering. Lines are tested after trimming; the title keeps its number
// (「2.3 Scope」), because that is how readers refer to the section.
#include "tavo_core/extract/headings.hpp"

#include <optional>

#include "extract/unicode_text.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::extract::headings {
namespace {

using tavo_platform::utf8::next_code_point;

constexpr std::u32string_view kChineseNumerals = U"零〇一二三四五六七八九十百千两";
constexpr std::u32string_view kClauseEnds = U"。.;；:：,，!！?？、";

bool is_chinese_numeral(char32_t c) {
  return kChineseNumerals.find(c) != std::u32string_view::npos;
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// 第 + numerals + 章/部/篇/编 (level 1) or 节/条/款 (level 2); `s` begins after "第".
std::optional<std::uint8_t> ordinal_level(std::string_view s) {
  std::size_t i = 0, run = 0;
  char32_t c = 0;
  while (i < s.size()) {
    c = next_code_point(s, i);
    if (!is_ascii_digit(c) && !is_chinese_numeral(c)) break;
    ++run;
    c = 0;
  }
  if (run == 0 || c == 0) return std::nullopt;
  if (c == U'章' || c == U'部' || c == U'篇' || c == U'编') return 1;
  if (c == U'节' || c == U'条' || c == U'款') return 2;
  return std::nullopt;
}

// 「三、结论」: Chinese numerals, "、", at least one more character.
bool enumerated(std::string_view s) {
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    std::size_t j = i;
    const char32_t c = next_code_point(s, j);
    if (!is_chinese_numeral(c)) {
      return run > 0 && c == U'、' && j < s.size();
    }
    ++run;
    i = j;
  }
  return false;
}

// 「2.3 Scope」, 「1. Introduction」, 「2024年度总结」; `s` begins with an ASCII digit.
std::optional<std::uint8_t> numbered_level(std::string_view s) {
  std::size_t i = 0, dots = 0;
  while (i < s.size()) {
    if (is_ascii_digit(static_cast<unsigned char>(s[i]))) {
      ++i;
    } else if (s[i] == '.' && i + 1 < s.size() && is_ascii_digit(static_cast<unsigned char>(s[i + 1])) &&
               i > 0 && is_ascii_digit(static_cast<unsigned char>(s[i - 1]))) {
      ++dots;
      ++i;
    } else {
      break;
    }
  }
  // The numbering may hold at most 8 digits; its dots are not counted, or 「1.2.3.4.5」 (nine
  // bytes) could never reach level 5.
  if (i - dots < 1 || i - dots > 8) return std::nullopt;
  std::string_view rest = s.substr(i);
  if (rest.starts_with(".")) {
    rest.remove_prefix(1);
  } else if (rest.starts_with("、")) {
    rest.remove_prefix(std::string_view("、").size());
  }
  if (rest.empty()) return std::nullopt;
  if (rest[0] != ' ' && static_cast<unsigned char>(rest[0]) < 0x80) return std::nullopt;
  bool letters = false;
  for (std::size_t k = 0; k < rest.size() && !letters;)
    letters = unicode_text::is_alphabetic(next_code_point(rest, k));
  if (!letters) return std::nullopt;
  return static_cast<std::uint8_t>(dots < 4 ? dots + 1 : 5);
}

std::optional<std::uint8_t> keyword_level(std::string_view s) {
  if (s.size() <= 8) return std::nullopt;
  std::uint8_t level;
  if (s.starts_with("Chapter ")) {
    level = 1;
  } else if (s.starts_with("Article ") || s.starts_with("Section ")) {
    level = 2;
  } else {
    return std::nullopt;
  }
  const char c = s[8];
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return level;
  return std::nullopt;
}

std::optional<std::uint8_t> heading_level(std::string_view t) {
  const std::size_t chars = unicode_text::count_chars(t);
  if (chars < 2 || chars > 40) return std::nullopt;
  if (kClauseEnds.find(unicode_text::last_char(t)) != std::u32string_view::npos) return std::nullopt;
  if (t.starts_with("第")) return ordinal_level(t.substr(std::string_view("第").size()));
  if (enumerated(t)) return 1;
  if (is_ascii_digit(static_cast<unsigned char>(t[0]))) return numbered_level(t);
  return keyword_level(t);
}

}  // namespace

std::vector<SectionSpan> detect(std::string_view text) {
  std::vector<Heading> found;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t nl = text.find('\n', offset);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(offset, next - offset);
    const std::string_view lead_trimmed = unicode_text::trim_start(line);
    const std::string_view trimmed = unicode_text::trim(lead_trimmed);
    if (!trimmed.empty()) {
      if (const auto level = heading_level(trimmed)) {
        found.push_back({offset + (line.size() - lead_trimmed.size()), *level, std::string(trimmed)});
      }
    }
    offset = next;
  }
  return spans(std::move(found), text.size());
}

std::vector<SectionSpan> spans(std::vector<Heading> headings, std::uint64_t text_length) {
  // Each span ends at the next heading of the same or a smaller level: a right-to-left pass
  // with a stack of candidates keeps this linear in the number of headings.
  std::vector<SectionSpan> out(headings.size());
  std::vector<std::size_t> stack;
  for (std::size_t i = headings.size(); i-- > 0;) {
    while (!stack.empty() && headings[stack.back()].level > headings[i].level) stack.pop_back();
    out[i].end = stack.empty() ? text_length : headings[stack.back()].offset;
    stack.push_back(i);
  }
  for (std::size_t i = 0; i < headings.size(); ++i) {
    out[i].start = headings[i].offset;
    out[i].level = headings[i].level;
    out[i].title = std::move(headings[i].title);
  }
  return out;
}

}  // namespace tavo_core::extract::headings
