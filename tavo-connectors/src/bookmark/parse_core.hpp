// The parsers without std::expected, for the fuzz build (whose clang cannot include <expected>):
// each fills `out` and answers none, or answers the Parse error's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_connectors/bookmark/bookmark.hpp"

namespace tavo_connectors::bookmark::parse {

std::optional<std::string> chrome_into(std::string_view bytes, std::vector<Bookmark>& out);
std::optional<std::string> safari_into(std::string_view bytes, std::vector<Bookmark>& out);

// Chrome's "date_added": microseconds since 1601-01-01 as a decimal text; Unix seconds when after
// the epoch.
std::optional<std::int64_t> chrome_date(std::string_view text);

}  // namespace tavo_connectors::bookmark::parse
