#include "tavo_core/sensitive.hpp"

#include "tavo_core/model/uri.hpp"

namespace tavo_core::sensitive {

namespace {

// Component-wise prefix test on raw bytes. Separators are the only thing interpreted: repeated
// and trailing slashes do not make components, and nothing else is normalised.
bool lies_under(std::string_view path, std::string_view folder) {
  auto next = [](std::string_view s, std::size_t& pos) -> std::optional<std::string_view> {
    while (pos < s.size() && s[pos] == '/') ++pos;
    if (pos >= s.size()) return std::nullopt;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] != '/') ++pos;
    return s.substr(start, pos - start);
  };
  // An absolute folder matches only absolute paths (and a relative one only relative paths).
  const bool path_abs = !path.empty() && path.front() == '/';
  const bool folder_abs = !folder.empty() && folder.front() == '/';
  if (path_abs != folder_abs) return false;
  std::size_t pp = 0, fp = 0;
  for (;;) {
    auto f = next(folder, fp);
    if (!f) return true;
    auto p = next(path, pp);
    if (!p || *p != *f) return false;
  }
}

}  // namespace

std::optional<SensitiveMode> parse_mode(std::string_view word) {
  if (word == "outline") return SensitiveMode::Outline;
  if (word == "deny") return SensitiveMode::Deny;
  return std::nullopt;
}

std::string_view mode_word(SensitiveMode mode) {
  return mode == SensitiveMode::Deny ? "deny" : "outline";
}

std::optional<SensitiveMode> Sensitive::of(const std::filesystem::path& path) const {
  for (const auto& folder : folders_) {
    if (folder.empty()) continue;
    if (lies_under(path.native(), folder.native())) return mode_;
  }
  return std::nullopt;
}

bool Sensitive::denies(const std::filesystem::path& path) const {
  return of(path) == SensitiveMode::Deny;
}

std::optional<SensitiveMode> Sensitive::of_uri(std::string_view uri) const {
  if (folders_.empty()) return std::nullopt;
  const auto path = model::uri_to_path(uri);
  if (!path) return std::nullopt;
  return of(*path);
}

bool Sensitive::denies_uri(std::string_view uri) const {
  return of_uri(uri) == SensitiveMode::Deny;
}

bool Sensitive::restricts_uri(std::string_view uri) const {
  return of_uri(uri).has_value();
}

}  // namespace tavo_core::sensitive
