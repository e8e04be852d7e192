// Scanning and number-text helpers shared by the JSON reader and writer (UTF-8 itself is
// tavo_platform/utf8.hpp's).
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
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((v - kOnes * 0x20) & ~v)) &
         kHighs;
}

// Lays out shortest round-trip digits (no sign, no leading zeros) whose first digit has the
// decimal weight 10^(kk-1): plain notation while kk <= max_kk (with ".0" on whole numbers),
// "0.000ddd" while kk > min_kk, else "d.ddde<exp>".
void layout_shortest(std::string& out, std::string_view digits, int kk, int max_kk, int min_kk);

}  // namespace tavo_ipc::json::detail
