// A pull reader over one XML part of an Office package, on libxml2's xmlTextReader.
//
// The parts come from untrusted files, so the reader is configured against the classic XML
// attacks: no entity substitution (a reference to anything but the five predefined entities and
// numeric character references yields nothing), no DTD loading, no network, and libxml2's own
// size limits left on (no XML_PARSE_HUGE). Element names are the qualified names as written
// ("w:p"); namespaces are not resolved, which is how the Office parts are matched.
#pragma once

#include <libxml/xmlreader.h>

#include <optional>
#include <string>
#include <string_view>

#include "tavo_core/extract/error.hpp"

namespace tavo_core::extract::xml {

enum class Event { Start, Empty, End, Text, Done };

// Sets up libxml2's global state once; every entry point here calls it first.
void init_library();

// Whether the prolog holds a document-type declaration; such parts are refused (Office parts never
// have one, and it is the only way to declare the entities of an expansion attack).
bool has_doctype(std::string_view xml);
inline constexpr std::string_view kDoctypeRefused = "不接受文档类型声明（DOCTYPE）";

// The parser options of every part: no entity substitution, no DTD loading, no network, libxml2's
// size limits kept, its messages to our handler instead of standard error.
inline constexpr int kParseOptions =
    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA | XML_PARSE_COMPACT;

class PullReader {
 public:
  explicit PullReader(std::string_view xml);
  ~PullReader();
  PullReader(const PullReader&) = delete;
  PullReader& operator=(const PullReader&) = delete;

  // The next event; Done at the end of input. A malformed document gives Corrupt with the
  // reader's error text, after which the reader is finished.
  std::expected<Event, ExtractError> next();

  // Qualified name of the current element (Start, Empty, End).
  std::string_view name() const;
  // The current text (Text): decoded and unescaped.
  std::string_view text() const;
  // An attribute of the current start or empty element by its qualified name, unescaped.
  std::optional<std::string> attr(const char* qualified_name) const;
  // The same by local name, whatever its prefix (workbooks are written with varying prefixes).
  std::optional<std::string> attr_local(std::string_view local_name) const;
  // The current element's name without its prefix.
  std::string_view local_name() const;

 private:
  xmlTextReaderPtr reader_ = nullptr;
  std::string error_;
  static void on_error(void* self, xmlErrorPtr error);
};

}  // namespace tavo_core::extract::xml
