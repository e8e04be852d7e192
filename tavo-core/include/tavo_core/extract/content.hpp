// What one extraction produces, and the limits it runs under.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tavo_core/extract/error.hpp"

namespace tavo_core::extract {

// One heading found in a text. Offsets are bytes into Content::text with
// start <= end <= text.size(); a span of a larger level never ends after the smaller-level span
// that encloses it. The chunker cuts chunks at these boundaries.
struct SectionSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint8_t level = 1;  // 1 = top
  std::string title;

  friend bool operator==(const SectionSpan&, const SectionSpan&) = default;
};

struct Content {
  std::string text;                   // UTF-8
  std::vector<SectionSpan> sections;  // ascending start; empty for types without headings
  std::string mime;
  // Type-specific facts. Every file extractor sets an object: {} except PDF {"pages": n} and
  // mail {"subject","from","to","date","attachments"}. A content provider may leave it null.
  nlohmann::json extra = nlohmann::json::object();
  // A PDF with pages but no text layer.
  bool needs_ocr = false;

  friend bool operator==(const Content&, const Content&) = default;
};

struct ExtractLimits {
  std::chrono::milliseconds timeout{10'000};  // how long the caller waits for one file
  std::uint64_t max_bytes = 52'428'800;       // larger files are refused (TooLarge)
  std::uint32_t max_pdf_pages = 50;           // PDF pages read at most
};

using ExtractResult = std::expected<Content, ExtractError>;

}  // namespace tavo_core::extract
