/*
 * Unicode text helpers for search, built on ICU properties and a UTF-8 decoder that steps one code
 * point at a time. Splitting, trimming and the length-preserving lower-casing decode to classify
 * characters but copy or slice the original bytes.
 */
#include "search/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "tavo_platform/utf8.hpp"

namespace tavo_core::search::text {

namespace u8 = tavo_platform::utf8;

// The root locale keeps results independent of the user's language. Ill-formed input is replaced
// first, and the length may change, so offsets do not carry over to `s`.
std::string lower(std::string_view s) {
  const std::string valid = u8::to_lossy(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Byte offsets in the result are valid in `s`. A mapping of another length is refused: U+0130
// takes two bytes, its simple lower case "i" one, so it stays.
std::string lower_same_length(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const int n = u8::sequence_length(s, i);
    // A negative length marks ill-formed bytes, copied unchanged to keep the offsets aligned.
    if (n < 0) {
      i += static_cast<std::size_t>(-n);
      out.append(s.substr(start, i - start));
      continue;
    }
    const char32_t c = u8::next_code_point(s, i);
    std::string mapped;
    u8::append(mapped, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    if (mapped.size() == i - start)
      out += mapped;
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(u8::next_code_point(s, i));
  return out;
}

std::string utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) u8::append(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alnum(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::vector<std::string> split_white(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = u8::next_code_point(s, i);
    if (is_white_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.append(s.substr(start, i - start));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string_view trim_white(std::string_view s) {
  // `first` equal to the size means nothing but white space was seen; `last` is the offset just
  // past the latest other character.
  std::size_t i = 0, first = s.size(), last = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = u8::next_code_point(s, i);
    if (!is_white_space(c)) {
      if (first == s.size()) first = start;
      last = i;
    }
  }
  if (first == s.size()) return {};
  return s.substr(first, last - first);
}

std::u32string_view trim_white(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tavo_core::search::text
