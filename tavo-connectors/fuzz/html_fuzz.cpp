// HTML to text: any page gives valid UTF-8 text (for valid input), sections inside the text, and
// no two spaces or line feeds in a row.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavo_connectors/bookmark/html.hpp"
#include "tavo_platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string page =
      tavo_platform::utf8::to_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  auto [text, sections] = tavo_connectors::bookmark::html::html_to_text(page);
  if (!tavo_platform::utf8::is_valid(text)) std::abort();
  if (text.find("  ") != std::string::npos || text.find("\n\n") != std::string::npos) std::abort();
  for (const auto& s : sections) {
    if (s.start > s.end || s.end > text.size() || s.level < 1 || s.level > 3 || s.title.empty()) std::abort();
  }
  (void)tavo_connectors::bookmark::html::decode_references(page);
  return 0;
}
