// Fuzzes the text test and the decoder with arbitrary file heads and contents. Properties checked
// beyond "no crash, no sanitizer report":
//   - decoding never fails and always yields well-formed UTF-8;
//   - valid UTF-8 without zero bytes comes back unchanged;
//   - a UTF-8 byte-order mark is dropped and the rest decodes as UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extract/decode.hpp"
#include "tavo_platform/utf8.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tavo_core::extract::text::looks_like_text(bytes.substr(0, 8192));
  const std::string text = tavo_core::extract::text::decode(bytes);
  require(tavo_platform::utf8::is_valid(text));
  if (tavo_platform::utf8::is_valid(bytes) && bytes.find('\0') == std::string_view::npos &&
      !bytes.starts_with("\xEF\xBB\xBF")) {
    require(text == bytes);
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) require(text == tavo_platform::utf8::to_lossy(bytes.substr(3)));
  return 0;
}
