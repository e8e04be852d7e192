// A push scan of one XML part through libxml2's SAX2 callbacks, for the large parts (worksheets)
// where the pull reader's tree building costs more than the reading. Same parser options and
// the same refusal of document-type declarations as the pull reader; elements are reported by
// local name, and an empty element arrives as a start directly followed by its end.
#pragma once

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <expected>
#include <optional>
#include <string_view>

#include "tavo_core/extract/error.hpp"

namespace tavo_core::extract::xml {

// The attributes of one start element: (local name, value) pairs, values unescaped.
class Attributes {
 public:
  Attributes(const xmlChar** raw, int count) : raw_(raw), count_(count) {}
  std::optional<std::string_view> get(std::string_view local_name) const;

 private:
  const xmlChar** raw_;
  int count_;
};

class ScanHandler {
 public:
  virtual ~ScanHandler() = default;
  virtual void start(std::string_view local_name, const Attributes& attributes) = 0;
  virtual void end(std::string_view local_name) = 0;
  virtual void text(std::string_view text) = 0;
};

// Scans the whole part; a malformed part gives Corrupt with the parser's error text.
std::expected<void, ExtractError> scan(std::string_view xml, ScanHandler& handler);

}  // namespace tavo_core::extract::xml
