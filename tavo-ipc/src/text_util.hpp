// UTF-8 and number-text helpers shared by the JSON reader and writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavo_ipc::json::detail {

// Eight bytes at a time: whether a word holds a byte that ends a plain run of string text
// (a quotation mark, a backslash or a control character). Exact when it says no.
inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;
inline bool has_string_special(std::uint64_t v) {
  const std::uint64_t quote = v ^ (kOnes * '"');
  const std::uint64_t backslash = v ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((v - kOnes * 0x20) & ~v)) & kHighs;
}

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the bytes there do not
// start one; `prefix` then receives the length of the maximal ill-formed prefix (at least 1),
// the unit that one U+FFFD replaces.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& prefix);

void append_utf8(std::string& out, std::uint32_t cp);

// Lays out shortest round-trip digits (no sign, no leading zeros) whose first digit has the
// decimal weight 10^(kk-1): plain notation while kk <= max_kk (with ".0" on whole numbers),
// "0.000ddd" while kk > min_kk, else "d.ddde<exp>".
void layout_shortest(std::string& out, std::string_view digits, int kk, int max_kk, int min_kk);

}  // namespace tavo_ipc::json::detail
