// UTF-8 checks for byte strings that come from the file system (names need not be valid text).
#pragma once

#include <string>
#include <string_view>

namespace tavo_platform::utf8 {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// The text with every maximal ill-formed subsequence replaced by one U+FFFD, the substitution
// the Unicode standard recommends (so "a\xF0\x9F\x98b" becomes "a\uFFFDb").
std::string to_lossy(std::string_view bytes);

// ASCII lower-casing of A to Z only; every other byte is kept as it is.
std::string ascii_lower(std::string_view bytes);

}  // namespace tavo_platform::utf8
