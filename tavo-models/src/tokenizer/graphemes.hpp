// Extended grapheme clusters (UAX #29 rules GB3 to GB13, the rules of Unicode 15.0), from ICU's
// character properties. Faster than ICU's break iterator on the tokenizer's hot path, and
// checked against it in the tests.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavo_models::tokenizer {

// The byte length of the grapheme cluster that starts at byte `at` of `text` (valid UTF-8,
// at < text.size()).
std::size_t grapheme_length(std::string_view text, std::size_t at);

}  // namespace tavo_models::tokenizer
