// How the search engine sees the sensitive-folder policy of a request. The service's policy value
// (its folders, its one mode `Outline` or `Deny`, and `of(path)`) is adapted once per request with
// FolderPolicy::from; the search code asks only the questions below. A default FolderPolicy finds
// nothing sensitive, as for trusted clients.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavo_core::search {

// The rule that applies to one path.
enum class Shield : unsigned char { None, Outline, Deny };

class FolderPolicy {
 public:
  FolderPolicy() = default;

  // Adapts a sensitive-folder value (tavo_core::sensitive::Sensitive): its folders and its one
  // mode, as members or accessors, and `of(path)` giving an optional mode whose enumerators
  // include `Outline` and `Deny`.
  template <typename S>
  static FolderPolicy from(S s) {
    FolderPolicy p;
    const auto& folders = [&]() -> const auto& {
      if constexpr (requires { s.folders(); })
        return s.folders();
      else
        return s.folders;
    }
    ();
    const auto mode = [&] {
      if constexpr (requires { s.mode(); })
        return s.mode();
      else
        return s.mode;
    }();
    using Mode = std::remove_cvref_t<decltype(mode)>;
    p.has_folders_ = !std::empty(folders);
    p.may_deny_ = p.has_folders_ && mode == Mode::Deny;
    p.of_ = [s = std::move(s)](const std::filesystem::path& path) {
      const auto m = s.of(path);
      if (!m) return Shield::None;
      return *m == Mode::Deny ? Shield::Deny : Shield::Outline;
    };
    return p;
  }

  Shield of(const std::filesystem::path& path) const;
  bool denies(const std::filesystem::path& path) const { return of(path) == Shield::Deny; }
  // A URI that is not a local file URI (a bookmark's address) is never sensitive.
  Shield of_uri(std::string_view uri) const;
  bool denies_uri(std::string_view uri) const { return of_uri(uri) == Shield::Deny; }
  bool restricts_uri(std::string_view uri) const { return of_uri(uri) != Shield::None; }
  // The mode is deny and at least one folder is named: listings may lose rows to it.
  bool may_deny() const { return may_deny_; }

 private:
  std::function<Shield(const std::filesystem::path&)> of_;
  bool has_folders_ = false;
  bool may_deny_ = false;
};

}  // namespace tavo_core::search
