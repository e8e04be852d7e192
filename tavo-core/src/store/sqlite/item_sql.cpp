/*
 * Builds SQL text and its list of bound values in step: a value is appended first, and the list's
 * new size is its placeholder number. The same list must therefore go through push_item_filter and
 * on to bind_values, with nothing removed or reordered between. The clauses start with " AND", so
 * the statement needs a condition before them.
 */
#include "store/sqlite/item_sql.hpp"

#include <fmt/format.h>

#include "store/sqlite/item_row.hpp"

namespace tavo_core::store::sqlite {

// The bytes are compared as unsigned because a signed char would make those from 0x80 up negative,
// and they would not be cut.
std::optional<std::string> prefix_successor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<unsigned char>(s.back()) >= 0x7F) s.pop_back();
  if (s.empty()) return std::nullopt;
  s.back() = static_cast<char>(s.back() + 1);  // an ASCII byte below 0x7F: the result stays ASCII
  return s;
}

std::string prefixed_item_cols() {
  std::string out;
  std::string_view rest = ITEM_COLUMNS;
  while (!rest.empty()) {
    // At the last name find gives npos, so substr takes all that is left and the loop then ends.
    const auto comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!out.empty()) out += ", ";
    out += "i.";
    out += name;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return out;
}

namespace {
// " AND <column> [NOT] IN (?n, ?n+1, …)" for a non-empty list.
void push_in_list(std::string& sql, std::vector<SqlValue>& values, std::string_view column, bool negate,
                  const std::vector<std::string>& list) {
  // An empty list means no restriction, whereas "IN ()" would match no row.
  if (list.empty()) return;
  sql += fmt::format(" AND {}{} IN (", column, negate ? " NOT" : "");
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Appended before the number is written: with two values already held, a list of two becomes
    // (?3, ?4).
    values.emplace_back(list[i]);
    sql += fmt::format("{}?{}", i ? ", " : "", values.size());
  }
  sql += ")";
}
}  // namespace

void push_item_filter(std::string& sql, std::vector<SqlValue>& values, const ItemFilter& filter) {
  push_in_list(sql, values, "i.kind", false, filter.kinds);
  // Needs the source table joined as s.
  push_in_list(sql, values, "s.kind", false, filter.sources);
  push_in_list(sql, values, "i.kind", true, filter.exclude_kinds);
  if (!filter.uri_prefix) return;
  auto upper = prefix_successor(*filter.uri_prefix);
  if (!upper) return;
  values.emplace_back(*filter.uri_prefix);
  values.emplace_back(std::move(*upper));
  // Both bounds are already in the list, so they are its last two positions.
  sql += fmt::format(" AND i.uri >= ?{} AND i.uri < ?{}", values.size() - 1, values.size());
}

std::expected<void, StoreError> bind_values(Statement& st, const std::vector<SqlValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto bound = std::visit([&](const auto& v) { return st.bind(static_cast<int>(i + 1), v); }, values[i]);
    if (!bound) return bound;
  }
  return {};
}

std::string like_pattern(std::string_view word) {
  std::string out = "%";
  for (char c : word) {
    // With the escapes, "a_b" becomes "%a\_b%"; an empty word gives "%%", which matches any text.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

model::UriRow uri_row(const Statement& row) {
  return model::UriRow{row.int64(0), row.text(1), row.int64(2), row.int64(3)};
}

}  // namespace tavo_core::store::sqlite
