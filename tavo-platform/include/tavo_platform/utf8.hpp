// UTF-8 walking, checking and encoding: the one implementation every component uses. Byte
// strings that come from the file system, peers or stored files need not be valid text, so
// every reader here accepts any bytes and reads ill-formed input as U+FFFD, one per maximal
// ill-formed subpart (the substitution the Unicode standard recommends, as ICU and WHATWG do).
//
// The walking and encoding pieces are inline: they sit on the JSON codec's and the text
// normaliser's hot paths, and the codec's fuzz build compiles them without linking this
// component. Keep this header free of <expected> (the fuzz build's clang cannot include it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavo_platform::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// What starts at byte `i` of `s` (requires i < s.size()): n > 0 when a well-formed sequence of
// n bytes does; -n when a maximal ill-formed subpart of n bytes (at least one) does, the unit
// that one U+FFFD replaces.
inline int sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    const std::size_t at = i + static_cast<std::size_t>(k);
    if (at >= s.size()) return -k;
    const unsigned char t = byte(at);
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (t < l || t > h) return -k;
  }
  return need + 1;
}

// The code point starting at byte `i` of `s` (requires i < s.size()); advances `i` past it, or
// past the maximal ill-formed subpart there, which reads as U+FFFD.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const int n = sequence_length(s, i);
  if (n < 0) {
    i += static_cast<std::size_t>(-n);
    return kReplacement;
  }
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  char32_t c;
  switch (n) {
    case 1:
      c = byte(0);
      break;
    case 2:
      c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
      break;
  }
  i += static_cast<std::size_t>(n);
  return c;
}

// Appends the UTF-8 form of `c`. A value that is not a Unicode scalar value (a surrogate, or
// above U+10FFFF) is written as U+FFFD, so the output is always well-formed.
inline void append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). Skips ASCII
// eight bytes at a time: most text checked here is mostly ASCII.
inline bool is_valid(std::string_view bytes) {
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & kHighs) == 0) {
        i += 8;
        continue;
      }
    }
    const int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// The text with every maximal ill-formed subsequence replaced by one U+FFFD (so
// "a\xF0\x9F\x98b" becomes "a\uFFFDb"); valid text comes back unchanged.
std::string to_lossy(std::string_view bytes);

// ASCII lower-casing of A to Z only; every other byte is kept as it is.
std::string ascii_lower(std::string_view bytes);

}  // namespace tavo_platform::utf8
