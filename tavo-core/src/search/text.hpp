// Unicode helpers of the search engine: case mapping and character classes from ICU, and
// conversions between UTF-8 text and code points. Ill-formed UTF-8 reads as U+FFFD everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavo_core::search::text {

// Full, context-free Unicode lower-casing (the root locale): U+0130 becomes "i" + U+0307, so the
// result may hold more characters than the input.
std::string lower(std::string_view s);

// Lower-casing that keeps every byte offset: each code point is replaced by its simple lower-case
// mapping only when both have the same UTF-8 length; everything else, ill-formed bytes included,
// is copied as it is. Positions found in the copy are positions in the original.
std::string lower_same_length(std::string_view s);

std::u32string code_points(std::string_view s);
std::string utf8(std::u32string_view s);

bool is_white_space(char32_t c);  // the Unicode White_Space property
bool is_alnum(char32_t c);        // Alphabetic, or a numeric type
bool is_ascii_alnum(char c);

// The text split at White_Space runs, without empty pieces.
std::vector<std::string> split_white(std::string_view s);
// The text without leading and trailing White_Space.
std::string_view trim_white(std::string_view s);
std::u32string_view trim_white(std::u32string_view s);

}  // namespace tavo_core::search::text
