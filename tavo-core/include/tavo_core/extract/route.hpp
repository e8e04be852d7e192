// Routing: which extractor a file goes to, decided from its first bytes and its extension.
// PDF and the Office packages are known only by their bytes, mail only by ".eml"; refused
// binary types are reported before the file's size is looked at.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavo_core/extract/error.hpp"

namespace tavo_core::extract {

// The extractors a file can be routed to.
enum class Route : std::uint8_t { Pdf, Word, Spreadsheet, Presentation, Mail, Markdown, PlainText };

// Stable lower-case name of a route ("pdf", "docx", "xlsx", "pptx", "eml", "markdown", "text");
// the extraction worker's dispatch table is keyed by it.
std::string_view route_name(Route route);

// Routes whose parsers are third-party native code (PDF, ZIP, XML, MIME) and therefore run in
// the extraction worker process; the text routes are our own code and run in-process.
bool is_native_route(Route route);

struct Detected {
  Route route = Route::PlainText;
  // For PlainText the MIME type the content will carry; for the others the type the route's
  // extractor sets (informational).
  std::string mime;

  friend bool operator==(const Detected&, const Detected&) = default;
};

// The part of a file name after its last dot, ASCII letters lower-cased; none for a name without
// a dot, a name whose only dot is its first byte, or an extension that is not valid UTF-8.
std::optional<std::string> file_extension(std::string_view file_name);

// The file-type decision on the head (at most the first 8,192 bytes) and the extension.
// Refused types come back as UnsupportedType with the MIME type to report.
std::expected<Detected, ExtractError> detect(std::string_view head,
                                             const std::optional<std::string>& extension);

// What the magic-byte sniffer recognised in a head. Only types of a fixed list of categories
// count; libmagic's answer for anything else (including its text and generic binary guesses)
// reads as "not recognised".
enum class SniffCategory : std::uint8_t {
  Application,
  Archive,
  Audio,
  Book,
  Document,
  Font,
  Image,
  Text,
  Video,
  Other
};
struct Sniffed {
  std::string mime;
  SniffCategory category = SniffCategory::Other;
};
std::optional<Sniffed> sniff(std::string_view head);

}  // namespace tavo_core::extract
