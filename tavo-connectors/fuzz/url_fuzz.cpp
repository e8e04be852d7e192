// The URL parser and the form codec: any input parses or is refused; a parsed URL serialises to
// valid UTF-8 that parses again to the same serialisation.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavo_core/url.hpp"
#include "tavo_platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto u = tavo_core::url::parse(input);
  if (u) {
    std::string href = u->href();
    if (!tavo_platform::utf8::is_valid(href)) std::abort();
    auto again = tavo_core::url::parse(href);
    if (!again || again->href() != href) std::abort();
    (void)u->origin();
    if (u->query) {
      auto pairs = tavo_core::url::form_decode(*u->query);
      std::string encoded = tavo_core::url::form_encode(pairs);
      if (tavo_core::url::form_decode(encoded) != pairs) std::abort();
    }
  }
  return 0;
}
