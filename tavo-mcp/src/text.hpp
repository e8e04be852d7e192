// Small text helpers of the tool server.
#pragma once

#include <unicode/uchar.h>

#include <string_view>

#include "tavo_platform/utf8.hpp"

namespace tavo_mcp {

// Whether `text` is empty once white space (the Unicode White_Space property) is trimmed.
inline bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = tavo_platform::utf8::next_code_point(text, i);
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

}  // namespace tavo_mcp
