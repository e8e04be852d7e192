// HTML to text for fetched bookmark pages: one forward scan over the page, not a document parser.
//
// Tags, comments and character references are recognised; regions without readable content
// (scripts, styles, navigation, forms, the page head, footers, ...) are passed over; block
// elements break the line; all other whitespace collapses to single spaces. Headings h1 to h3
// open sections of levels 1 to 3. Every step is linear in the page: each byte is looked at a
// bounded number of times, whatever the input.
//
// This header avoids <expected>: the fuzz build's clang cannot include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo_connectors::bookmark::html {

// A heading's section: [start, end) in bytes of the text, from the heading's own text to the next
// heading of the same or a higher rank (or the end of the text).
struct Section {
  std::string title;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint8_t level = 1;

  friend bool operator==(const Section&, const Section&) = default;
};

// The growing result of a scan.
struct Out {
  struct OpenHeading {
    std::uint8_t level = 1;
    std::uint64_t start = 0;  // where its text begins in `text`
  };
  std::optional<OpenHeading> heading;
  std::string text;
  std::vector<Section> sections;

  // Appends raw text found between tags: character references decoded, every run of whitespace
  // (Unicode White_Space) written as one space, never at the start of the text or after a space
  // or a line feed.
  void push_text(std::string_view raw);
  // Ends the line: trailing spaces go, then one line feed unless the text is empty or ends in one.
  void break_line();
};

// Closes the open heading when its level is `level`: its title is its text trimmed, and a
// non-empty title becomes a section (its end is fixed when the scan ends). Otherwise nothing.
void close_heading(Out& out, std::uint8_t level);

// The page's text and its sections. Never fails.
std::pair<std::string, std::vector<Section>> html_to_text(std::string_view page);

// Decodes the character references of `raw` exactly as Python's html.unescape does: named
// references of the HTML standard (the legacy ones also without ';', and the longest known prefix
// of an unknown name), decimal and hexadecimal numbers with the standard's corrections (0 and
// surrogates and values past U+10FFFF give U+FFFD, 0x80 to 0x9F read as windows-1252, controls
// and noncharacters give nothing).
std::string decode_references(std::string_view raw);

}  // namespace tavo_connectors::bookmark::html
