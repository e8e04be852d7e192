// The sensitive-folder policy: folders the user named as sensitive, and how they are treated.
// "outline" files are indexed, but untrusted clients see only their titles and structure; "deny"
// files are never read and untrusted clients do not see them. One value is built from the
// configuration and copied into every pipeline and searcher; trusted clients get the empty value,
// to which nothing is sensitive.
//
// A path lies under a folder when the folder's components are a leading run of the path's,
// compared byte for byte (case-sensitive, no Unicode normalisation, links and ".." not resolved):
// /a/Private/x lies under /a/Private and /a/Private/, /a/PrivateNotes/x does not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tavo_core::sensitive {

enum class SensitiveMode : std::uint8_t {
  Outline = 0,  // configuration word "outline"
  Deny = 1,     // configuration word "deny"
};

// The mode named by a configuration word, exactly "outline" or "deny".
std::optional<SensitiveMode> parse_mode(std::string_view word);
std::string_view mode_word(SensitiveMode mode);

// Immutable once built; cheap to copy.
class Sensitive {
 public:
  // Nothing is sensitive.
  Sensitive() = default;
  Sensitive(std::vector<std::filesystem::path> folders, SensitiveMode mode)
      : folders_(std::move(folders)), mode_(mode) {}

  const std::vector<std::filesystem::path>& folders() const { return folders_; }
  SensitiveMode mode() const { return mode_; }
  bool empty() const { return folders_.empty(); }

  // The mode when the path lies under one of the folders.
  std::optional<SensitiveMode> of(const std::filesystem::path& path) const;
  bool denies(const std::filesystem::path& path) const;
  // As `of` for an item URI; a URI that is not a local file URI (a web address) is never
  // sensitive. With no folders the URI is not even decoded.
  std::optional<SensitiveMode> of_uri(std::string_view uri) const;
  bool denies_uri(std::string_view uri) const;
  // Under a sensitive folder whatever the mode.
  bool restricts_uri(std::string_view uri) const;

 private:
  std::vector<std::filesystem::path> folders_;
  SensitiveMode mode_ = SensitiveMode::Outline;
};

}  // namespace tavo_core::sensitive
