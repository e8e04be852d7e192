/*
 * Reads item rows straight from SQLite in bulk or by page. Lookups by id or hash split their input
 * into slices, build one IN statement for each and gather the rows into a map through a shared
 * read loop. The page query assembles its conditions as text with a parallel list of values, whose
 * positions must agree with the placeholders. A failure at any step ends the call with that error,
 * and rows already gathered are dropped.
 */
#include "search/listing.hpp"

#include <fmt/format.h>

#include "store/sqlite/item_sql.hpp"
#include "tavo_core/store/sqlite/item_row.hpp"

namespace tavo_core::search {

using namespace store::sqlite;

namespace {

// Statements hold at most this many parameters; longer lists are read in slices.
constexpr std::size_t kSlice = 500;

// Prepares sql, lets bind fill its parameters, then passes each row to take as an Item. Both
// callables run inside store.read, so what they capture by reference only has to outlive this
// call.
template <typename Bind, typename Take>
std::expected<void, store::StoreError> read_rows(const SqliteStore& store, const std::string& sql, Bind bind,
                                                 Take take) {
  return store.read([&](Connection& c) -> std::expected<void, store::StoreError> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind(*st); !b) return std::unexpected(std::move(b.error()));
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      auto item = row_to_item(*st);
      if (!item) return std::unexpected(std::move(item.error()));
      take(std::move(*item));
    }
  });
}

// Three gives "?,?,?". Zero would give an empty list, but the callers' loops do not run for empty
// input.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace

// 1200 ids are read as slices of 500, 500 and 200. An id given twice yields one entry, since
// emplace ignores a key already there. The map has no order, so callers needing one must go by
// their own id list.
std::expected<std::unordered_map<std::int64_t, model::Item>, store::StoreError> items_by_ids(
    const SqliteStore& store, std::span<const std::int64_t> ids) {
  std::unordered_map<std::int64_t, model::Item> out;
  for (std::size_t from = 0; from < ids.size(); from += kSlice) {
    const auto slice = ids.subspan(from, std::min(kSlice, ids.size() - from));
    const std::string sql =
        fmt::format("SELECT {} FROM item WHERE id IN ({})", ITEM_COLUMNS, placeholders(slice.size()));
    auto r = read_rows(
        store, sql,
        [&](Statement& st) -> std::expected<void, store::StoreError> {
          for (std::size_t i = 0; i < slice.size(); ++i)
            if (auto b = st.bind(static_cast<int>(i + 1), slice[i]); !b) return b;
          return {};
        },
        [&](model::Item item) { out.emplace(item.id, std::move(item)); });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

// The ORDER BY holds within one statement, which is enough because all items of a hash come from
// the same slice. The hashes should therefore be distinct: one repeated in a later slice would
// have its items appended again.
std::expected<std::unordered_map<model::Hash, std::vector<model::Item>>, store::StoreError> items_by_hashes(
    const SqliteStore& store, std::span<const model::Hash> hashes) {
  std::unordered_map<model::Hash, std::vector<model::Item>> out;
  for (std::size_t from = 0; from < hashes.size(); from += kSlice) {
    const auto slice = hashes.subspan(from, std::min(kSlice, hashes.size() - from));
    const std::string sql =
        fmt::format("SELECT {} FROM item WHERE content_hash IN ({}) ORDER BY modified_at DESC, id",
                    ITEM_COLUMNS, placeholders(slice.size()));
    auto r = read_rows(
        store, sql,
        [&](Statement& st) -> std::expected<void, store::StoreError> {
          for (std::size_t i = 0; i < slice.size(); ++i)
            if (auto b = st.bind(static_cast<int>(i + 1), Blob{slice[i].bytes}); !b) return b;
          return {};
        },
        [&](model::Item item) {
          // The dereference is sound because a NULL content_hash never satisfies IN. The hash is
          // copied out first, as the item is moved on the next line.
          const auto h = *item.content_hash;
          out[h].push_back(std::move(item));
        });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

// No value means that tags do not restrict the search, while an empty set means that no item
// carries all of them. Callers must keep the two apart.
std::expected<std::optional<std::unordered_set<std::int64_t>>, store::StoreError> tag_set(
    const SqliteStore& store, std::span<const std::string> tags) {
  if (tags.empty()) return std::nullopt;
  auto t = store.items_with_all_tags(tags);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::unordered_set<std::int64_t>>(std::move(*t));
}

std::expected<std::vector<model::Item>, store::StoreError> newest_items_page(const SqliteStore& store,
                                                                             const store::ItemFilter& filter,
                                                                             std::int64_t limit,
                                                                             std::int64_t offset) {
  // The join drops items whose source row is missing, and gives the filter conditions the alias s
  // to refer to.
  std::string sql =
      fmt::format("SELECT {} FROM item i JOIN source s ON s.id = i.source_id WHERE i.state != 'offline'",
                  prefixed_item_cols());
  std::vector<SqlValue> values;
  if (filter.modified) {
    // ?1 and ?2 are tied to the first two values, and the assignment below replaces the whole
    // list, so this has to run before push_item_filter.
    sql += " AND i.modified_at >= ?1 AND i.modified_at < ?2";
    values = {filter.modified->first, filter.modified->second};
  }
  push_item_filter(sql, values, filter);
  // Many items can share a modification time; without the id their order could change between
  // calls and a page could repeat or miss rows. Limit and offset are integers, so they are written
  // directly into the text.
  sql += fmt::format(" ORDER BY i.modified_at DESC, i.id LIMIT {} OFFSET {}", limit, offset);
  return store.read([&](Connection& c) -> std::expected<std::vector<model::Item>, store::StoreError> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_values(*st, values); !b) return std::unexpected(std::move(b.error()));
    std::vector<model::Item> out;
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto item = row_to_item(*st);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  });
}

}  // namespace tavo_core::search
