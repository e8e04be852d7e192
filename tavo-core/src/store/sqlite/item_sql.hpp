// Pieces of SQL text built per call for the item listings and the file-name search. Every value
// from a caller is bound as a parameter; these functions only write placeholders and column
// names into the statement and collect the values to bind, in placeholder order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavo_core/model/item.hpp"
#include "tavo_core/store/item_filter.hpp"
#include "tavo_core/store/sqlite/connection.hpp"

namespace tavo_core::store::sqlite {

// A value to bind; position i of a list goes to placeholder ?(i + 1).
using SqlValue = std::variant<std::int64_t, std::string>;

// The smallest text greater than every text that starts with `prefix` (comparing UTF-8 bytes):
// trailing bytes of 0x7F and above are cut, then the last byte is raised by one. None when
// nothing is left (an empty prefix, or one of only such bytes). Always valid UTF-8.
//   "file:///a/b" → "file:///a/c"   "abc/" → "abc0"   "docs/é" → "docs0"
std::optional<std::string> prefix_successor(std::string_view prefix);

// ITEM_COLUMNS with every column as "i.<name>", for statements that alias the item table as i.
std::string prefixed_item_cols();

// Appends the filter's conditions (kinds, source kinds, excluded kinds, URI range; never the
// modification range) to `sql` as " AND …" clauses, numbering placeholders after the values
// already in `values` and appending the new values to it. A URI prefix without a successor adds
// nothing.
void push_item_filter(std::string& sql, std::vector<SqlValue>& values, const ItemFilter& filter);

// Binds values[i] to ?(i + 1).
std::expected<void, StoreError> bind_values(Statement& st, const std::vector<SqlValue>& values);

// A LIKE pattern (with ESCAPE '\') that matches `word` anywhere, literally: "5%" → "%5\%%".
std::string like_pattern(std::string_view word);

// One row of "id, uri, modified_at, size".
model::UriRow uri_row(const Statement& row);

}  // namespace tavo_core::store::sqlite
