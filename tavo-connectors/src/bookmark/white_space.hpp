// Unicode White_Space, the whitespace that page text and addresses are trimmed of.
#pragma once

#include <algorithm>
#include <string_view>

#include "tavo_platform/utf8.hpp"

namespace tavo_connectors::bookmark {

inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` without White_Space at either end (ill-formed bytes count as text).
inline std::string_view trim_white_space(std::string_view s) {
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    if (!is_white_space(tavo_platform::utf8::next_code_point(s, i))) {
      first = std::min(first, start);
      last = i;
    }
  }
  return first < last ? s.substr(first, last - first) : std::string_view();
}

}  // namespace tavo_connectors::bookmark
