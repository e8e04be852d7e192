#include "extract/unicode_text.hpp"

#include <unicode/uchar.h>

#include "tavo_platform/utf8.hpp"

namespace tavo_core::extract::unicode_text {

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(tavo_platform::utf8::next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

char32_t last_char(std::string_view s, std::size_t* start) {
  // Step back over continuation bytes (at most three) to a lead byte, then read forward; an
  // ill-formed tail reads as U+FFFD.
  std::size_t i = s.size() - 1;
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  std::size_t j = i;
  char32_t c = tavo_platform::utf8::next_code_point(s, j);
  if (j != s.size()) {  // the sequence at i does not end at the end: the last byte stands alone
    i = s.size() - 1;
    c = tavo_platform::utf8::kReplacement;
  }
  if (start) *start = i;
  return c;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (!s.empty()) {
    std::size_t start = 0;
    if (!is_white_space(last_char(s, &start))) break;
    s = s.substr(0, start);
  }
  return s;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) tavo_platform::utf8::next_code_point(s, i);
  return n;
}

}  // namespace tavo_core::extract::unicode_text
