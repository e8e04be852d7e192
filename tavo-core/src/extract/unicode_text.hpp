// Unicode helpers of the text extractors: White_Space trimming and character classes by ICU's
// property tables.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavo_core::extract::unicode_text {

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);

// `s` without characters of the White_Space property at the start / at both ends.
std::string_view trim_start(std::string_view s);
std::string_view trim(std::string_view s);

// The number of Unicode scalar values (an ill-formed subpart counts as one).
std::size_t count_chars(std::string_view s);

// The last character of a non-empty `s` and the byte where it starts.
char32_t last_char(std::string_view s, std::size_t* start = nullptr);

}  // namespace tavo_core::extract::unicode_text
