/*
 * Wraps the two parser cores in std::expected. A message from a core becomes a Parse error and the
 * partly filled vector is discarded; without a message the vector is the result, even when empty.
 */
#include "tavo_connectors/bookmark/parse.hpp"

#include "bookmark/parse_core.hpp"

namespace tavo_connectors::bookmark::parse {

std::expected<std::vector<Bookmark>, BookmarkError> parse_chrome(std::string_view bytes) {
  std::vector<Bookmark> out;
  if (auto error = chrome_into(bytes, out)) return std::unexpected(BookmarkError::Parse{std::move(*error)});
  return out;
}

std::expected<std::vector<Bookmark>, BookmarkError> parse_safari(std::string_view bytes) {
  std::vector<Bookmark> out;
  if (auto error = safari_into(bytes, out)) return std::unexpected(BookmarkError::Parse{std::move(*error)});
  return out;
}

}  // namespace tavo_connectors::bookmark::parse
