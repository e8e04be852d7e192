/*
 * Decides whether a single item may appear in search results. Two sets of conditions are first
 * merged field by field into one, and an item is then tested against the result until a condition
 * fails. An unset time or path and an empty list impose no condition. Tags take part in the merge
 * but are not examined by accepts.
 */
#include "tavo_core/search/filters.hpp"

#include <algorithm>

#include "tavo_core/model/uri.hpp"
#include "tavo_platform/path.hpp"

namespace tavo_core::search {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Some component of the path's parent folder equals `name` exactly.
bool parent_has_component(std::string_view path, std::string_view name) {
  // A component holds no slash, so a name with one could not match.
  if (name.find('/') != std::string_view::npos) return false;
  const auto parent = tavo_platform::path::parent(path);
  if (!parent) return false;
  tavo_platform::path::ComponentCursor cursor(*parent);
  while (auto c = cursor.next())
    if (*c == name) return true;
  return false;
}

}  // namespace

// Each field of e replaces that of p whole, with no union or intersection: kinds {pdf} in e and
// {docx} in p give {pdf}.
Filters Filters::merged(const Filters& e, const Filters& p) {
  Filters out;
  out.time = e.time ? e.time : p.time;
  out.path_prefix = e.path_prefix ? e.path_prefix : p.path_prefix;
  out.kinds = e.kinds.empty() ? p.kinds : e.kinds;
  out.exclude_kinds = e.exclude_kinds.empty() ? p.exclude_kinds : e.exclude_kinds;
  out.sources = e.sources.empty() ? p.sources : e.sources;
  out.tags = e.tags.empty() ? p.tags : e.tags;
  return out;
}

bool Filters::accepts(const model::Item& item, std::string_view source_kind) const {
  if (item.state == model::ItemState::Offline) return false;
  // The end is exclusive, so an item modified exactly at midnight belongs to one of two adjoining
  // days, not both.
  if (time && !(time->first <= item.modified_at && item.modified_at < time->second)) return false;
  if (!kinds.empty() && !contains(kinds, item.kind)) return false;
  if (contains(exclude_kinds, item.kind)) return false;
  if (!sources.empty() && !contains(sources, source_kind)) return false;
  if (path_prefix) {
    const auto path = model::uri_to_path(item.uri);
    if (!path) return false;
    const std::string& p = path->native();
    // A leading slash means a path prefix; anything else is a folder name that may sit at any
    // depth above the item.
    if (!path_prefix->empty() && path_prefix->front() == '/') {
      if (!tavo_platform::path::starts_with(p, *path_prefix)) return false;
    } else if (!parent_has_component(p, *path_prefix)) {
      return false;
    }
  }
  return true;
}

std::string dir_uri(std::string_view path) {
  std::string uri = model::file_uri(path);
  // The closing slash keeps a URI prefix for /a/b from also matching /a/bc.
  if (uri.empty() || uri.back() != '/') uri += '/';
  return uri;
}

}  // namespace tavo_core::search
