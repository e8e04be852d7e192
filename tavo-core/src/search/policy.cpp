/*
 * Finds the Shield for a path or URI through the of_ callback, giving None without folders,
 * without a callback, or for a URI with no path.
 */
#include "tavo_core/search/policy.hpp"

#include "tavo_core/model/uri.hpp"

namespace tavo_core::search {

Shield FolderPolicy::of(const std::filesystem::path& path) const {
  if (!has_folders_ || !of_) return Shield::None;
  return of_(path);
}

Shield FolderPolicy::of_uri(std::string_view uri) const {
  if (!has_folders_ || !of_) return Shield::None;
  const auto path = model::uri_to_path(uri);
  if (!path) return Shield::None;
  return of_(*path);
}

}  // namespace tavo_core::search
