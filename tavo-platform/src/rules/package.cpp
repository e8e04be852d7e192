#include "tavo_platform/rules/package.hpp"

#include <array>
#include <string_view>

namespace tavo_platform::rules {

namespace {

bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_package_path(path::PathRef p) {
  static constexpr std::array<std::string_view, 4> kExtensions{"key", "rtfd", "pages", "numbers"};
  auto ext = path::extension(p);
  if (!ext) return false;
  // The candidates are pure ASCII, so a byte-wise match implies the extension is valid UTF-8.
  for (std::string_view want : kExtensions) {
    if (ascii_iequals(*ext, want)) return true;
  }
  return false;
}

}  // namespace tavo_platform::rules
