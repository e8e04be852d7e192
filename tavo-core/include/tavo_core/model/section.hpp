// Heading-delimited parts of a document. A content's sections are stored as one JSON array in
// column content.sections; the text form below is what older databases hold, so it is kept
// exactly: compact objects with the members in a fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_core/store/error.hpp"

namespace tavo_core::model {

struct Section {
  std::string title;
  std::uint8_t level = 1;  // heading depth, 1 = top
  // The section covers the chunks whose seq lies in [chunk_from, chunk_to).
  std::uint32_t chunk_from = 0;
  std::uint32_t chunk_to = 0;

  friend bool operator==(const Section&, const Section&) = default;
};

// A compact array of objects {"title":…,"level":…,"chunk_from":…,"chunk_to":…}, members in this
// order, no white space, non-ASCII written as UTF-8. A title with invalid UTF-8 is written with
// U+FFFD in place of each bad sequence, so encoding never fails.
std::string sections_to_json(std::span<const Section> sections);

// Reads a JSON array followed by nothing but white space. Each element is an object (members in
// any order, unknown members ignored, a missing or repeated member is an error naming it) or an
// array of exactly four values title, level, chunk_from, chunk_to. Numbers must fit u8 (level)
// and u32 (chunk bounds). Every failure is StoreError::Json; nothing partial is returned.
std::expected<std::vector<Section>, store::StoreError> sections_from_json(std::string_view text);

}  // namespace tavo_core::model
