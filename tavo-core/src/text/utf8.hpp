// UTF-8 walking shared by the model and text-normalisation code. Ill-formed input is read as
// U+FFFD, one per maximal ill-formed subpart (as ICU, WHATWG and most libraries do), so every
// function here accepts any bytes.
#pragma once

#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavo_core::text {

// The code point starting at byte `i` of `s`; advances `i` past it. U+FFFD for ill-formed bytes.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto len = static_cast<std::int32_t>(s.size());
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT_OR_FFFD(p, pos, len, c);
  i = static_cast<std::size_t>(pos);
  return static_cast<char32_t>(c);
}

inline void append_utf8(std::string& out, char32_t c) {
  std::uint8_t buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  [[maybe_unused]] UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

inline bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = next_code_point(s, i);
    // A genuine U+FFFD in the input is three bytes EF BF BD; a replacement is anything else.
    if (c == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

// `s` with every ill-formed subpart replaced by U+FFFD.
inline std::string to_utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) append_utf8(out, next_code_point(s, i));
  return out;
}

}  // namespace tavo_core::text
