// Headings of plain text found by their numbering (第一章, 三、, 2.3, Chapter 7 …), and the
// conversion of found headings into section spans that every extractor shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_core/extract/content.hpp"

namespace tavo_core::extract::headings {

// A heading found at byte `offset` of a text.
struct Heading {
  std::uint64_t offset = 0;
  std::uint8_t level = 1;
  std::string title;
};

// Headings of a plain text, as section spans.
std::vector<SectionSpan> detect(std::string_view text);

// Spans of headings given in text order: each runs to the next heading of the same or a higher
// (smaller-numbered) level, or to `text_length`.
std::vector<SectionSpan> spans(std::vector<Heading> headings, std::uint64_t text_length);

}  // namespace tavo_core::extract::headings
