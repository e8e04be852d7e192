/*
 * Builds new strings from raw bytes, either replacing malformed UTF-8 or lowering ASCII capitals
 * while leaving other bytes unchanged.
 */
#include "tavo_platform/utf8.hpp"

namespace tavo_platform::utf8 {

std::string to_lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    // Positive n is a sequence to copy; negative n is a run of -n bytes replaced by one U+FFFD.
    // Zero would stall the loop.
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view bytes) {
  std::string out(bytes);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace tavo_platform::utf8
