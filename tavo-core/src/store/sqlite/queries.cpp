// Item queries and listings: the read half of the item interface.
//
// Every operation is one read on a pooled reader. Fixed statements come from the reader's
// statement cache; the filtered listings are assembled per call (their filter decides the
// placeholders) and write only LIMIT and OFFSET into their text, as integers. URI prefixes are
// always tested as a half-open byte range [prefix, successor), which the (source_id, uri) unique
// index serves as a range scan; never with LIKE.
#include <fmt/format.h>

#include "store/sqlite/item_sql.hpp"
#include "tavo_core/store/sqlite/item_row.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {
namespace {

using model::Item;

std::expected<Item, StoreError> item_of(Statement& st) {
  return row_to_item(st);
}
std::expected<std::int64_t, StoreError> id_of(Statement& st) {
  return st.int64(0);
}
std::expected<model::UriRow, StoreError> uri_of(Statement& st) {
  return uri_row(st);
}

// A cached statement with the arguments bound, every row read as an item.
template <typename... Args>
std::expected<std::vector<Item>, StoreError> cached_items(Connection& c, std::string_view sql,
                                                          const Args&... args) {
  auto st = TAVO_TRY(c.cached_bound(sql, args...));
  return st.template collect<Item>(item_of);
}

// Steps once, so a query that matches several rows yields the first one SQLite produces. No match
// is an empty optional, not an error.
template <typename... Args>
std::expected<std::optional<Item>, StoreError> cached_item(Connection& c, std::string_view sql,
                                                           const Args&... args) {
  auto st = TAVO_TRY(c.cached_bound(sql, args...));
  auto row = TAVO_TRY(st.step());
  if (!row) return std::nullopt;
  auto item = TAVO_TRY(row_to_item(st));
  return std::move(item);
}

// Prepares the statement anew on each call, because the filter and the page numbers written into
// the text make it differ from call to call. The values go in by position: the first is ?1, the
// second ?2.
std::expected<std::vector<Item>, StoreError> fresh_items(Connection& c, const std::string& sql,
                                                         const std::vector<SqlValue>& values) {
  auto st = TAVO_TRY(c.prepare(sql));
  TAVO_TRY(bind_values(st, values));
  return st.template collect<Item>(item_of);
}

std::string select_items(std::string_view tail) {
  return fmt::format("SELECT {} FROM item {}", ITEM_COLUMNS, tail);
}

// The columns carry the item prefix because both tables have an id. The join is an inner one, so
// an item whose source row is gone does not appear in the listings built on it.
std::string joined_items() {
  return fmt::format("SELECT {} FROM item i JOIN source s ON s.id = i.source_id", prefixed_item_cols());
}

}  // namespace

// Finds offline items too, as do the lookups by URI and by inode; the state is left for the caller
// to look at.
std::expected<std::optional<Item>, StoreError> SqliteStore::get(std::int64_t id) const {
  static const std::string sql = select_items("WHERE id = ?1");
  return read([&](Connection& c) { return cached_item(c, sql, id); });
}

std::expected<std::optional<Item>, StoreError> SqliteStore::find_by_uri(std::int64_t source_id,
                                                                        std::string_view uri) const {
  static const std::string sql = select_items("WHERE source_id = ?1 AND uri = ?2");
  return read([&](Connection& c) { return cached_item(c, sql, source_id, uri); });
}

// Several items of a source may share an inode, as hard links do. There is no ORDER BY, so which
// of them comes back is not defined.
std::expected<std::optional<Item>, StoreError> SqliteStore::find_by_inode(std::int64_t source_id,
                                                                          std::int64_t inode) const {
  static const std::string sql = select_items("WHERE source_id = ?1 AND inode = ?2");
  return read([&](Connection& c) { return cached_item(c, sql, source_id, inode); });
}

// The path is a SQLite JSON path such as $.artist. The comparison converts nothing, so with a text
// argument the JSON string "5" matches 5 but the JSON number 5 does not. An item without that path
// gives NULL and drops out. A negative limit means no limit to SQLite.
std::expected<std::vector<Item>, StoreError> SqliteStore::find_extra_eq(std::string_view kind,
                                                                        std::string_view path,
                                                                        std::string_view value,
                                                                        std::int64_t limit) const {
  static const std::string sql = select_items(
      "WHERE kind = ?1 AND state != 'offline' AND json_extract(extra, ?2) = ?3 ORDER BY title LIMIT ?4");
  return read([&](Connection& c) { return cached_items(c, sql, kind, path, value, limit); });
}

// Uses the same conditions as find_extra_eq, so it gives the total of which that method returns at
// most `limit`. The two must be changed together.
std::expected<std::int64_t, StoreError> SqliteStore::count_extra_eq(std::string_view kind,
                                                                    std::string_view path,
                                                                    std::string_view value) const {
  return read([&](Connection& c) {
    return c.query_value<std::int64_t>(
        "SELECT count(*) FROM item WHERE kind = ?1 AND state != 'offline' AND json_extract(extra, ?2) = ?3",
        kind, path, value);
  });
}

// Returns offline items as well, newest first, with the id settling equal times so that the order
// is stable. The hash is bound as a blob because SQLite never treats a blob and a text of the same
// bytes as equal.
std::expected<std::vector<Item>, StoreError> SqliteStore::items_by_hash(const model::Hash& hash) const {
  static const std::string sql = select_items("WHERE content_hash = ?1 ORDER BY modified_at DESC, id");
  return read([&](Connection& c) { return cached_items(c, sql, Blob{hash.bytes}); });
}

std::expected<std::vector<Item>, StoreError> SqliteStore::find_items(const ItemFilter& filter,
                                                                     std::int64_t limit) const {
  std::string sql = joined_items() + " WHERE i.state != 'offline'";
  std::vector<SqlValue> values;
  // The window takes ?1 and ?2 by number, so its values must be in place before the filter adds
  // its own. It is half-open: with 100 and 200, an item modified at 100 or 199 is in and one
  // modified at 200 is not.
  if (filter.modified) {
    sql += " AND i.modified_at >= ?1 AND i.modified_at < ?2";
    values = {filter.modified->first, filter.modified->second};
  }
  push_item_filter(sql, values, filter);
  sql += fmt::format(" ORDER BY i.modified_at DESC LIMIT {}", limit);
  return read([&](Connection& c) { return fresh_items(c, sql, values); });
}

// An item with a NULL size fails the size test and is left out. The id as second sort key keeps
// items of equal size in one order, so that successive offsets neither repeat nor skip them while
// the table is unchanged.
std::expected<std::vector<Item>, StoreError> SqliteStore::largest_items(const ItemFilter& filter,
                                                                        std::int64_t min_size,
                                                                        std::int64_t limit,
                                                                        std::int64_t offset) const {
  std::string sql = joined_items() + "\nWHERE i.state != 'offline' AND i.kind != 'folder' AND i.size >= ?1";
  std::vector<SqlValue> values{min_size};
  push_item_filter(sql, values, filter);
  sql += fmt::format(" ORDER BY i.size DESC, i.id LIMIT {} OFFSET {}", limit, offset);
  return read([&](Connection& c) { return fresh_items(c, sql, values); });
}

std::expected<std::vector<Item>, StoreError> SqliteStore::items_changed_between(std::int64_t from,
                                                                                std::int64_t to,
                                                                                const ItemFilter& filter,
                                                                                std::int64_t limit,
                                                                                std::int64_t offset) const {
  // The outer parentheses around the OR are needed: AND binds tighter, so without them the
  // filter's conditions would apply to the modification half alone, and offline items could come
  // in through it.
  std::string sql =
      joined_items() +
      " WHERE i.state != 'offline'"
      " AND ((i.created_at >= ?1 AND i.created_at < ?2) OR (i.modified_at >= ?1 AND i.modified_at < ?2))";
  // Two values serve all the uses of ?1 and ?2, in the WHERE as well as in the ORDER BY. For the
  // window 100 to 200, an item created at 120 and modified at 250 sorts at 120; one created at 110
  // and modified at 180 sorts at 180.
  std::vector<SqlValue> values{from, to};
  push_item_filter(sql, values, filter);
  // The event time: the later of the creation and modification times that lie in the window.
  sql += fmt::format(
      " ORDER BY max(CASE WHEN i.created_at >= ?1 AND i.created_at < ?2 THEN i.created_at ELSE 0 END,"
      " CASE WHEN i.modified_at >= ?1 AND i.modified_at < ?2 THEN i.modified_at ELSE 0 END) DESC,"
      " i.id LIMIT {} OFFSET {}",
      limit, offset);
  return read([&](Connection& c) { return fresh_items(c, sql, values); });
}

// Ranks groups by the space their extra copies take: three copies of 10 MB count 20 MB and come
// before two copies of 15 MB, which count 15 MB. The size test runs before the grouping, so a row
// below min_size does not count as a copy. Skipped digests make a page shorter than `limit`, so a
// short page does not prove that the listing has ended.
std::expected<std::vector<std::pair<model::Hash, std::uint64_t>>, StoreError> SqliteStore::duplicate_hashes(
    std::int64_t min_size, std::int64_t limit, std::int64_t offset) const {
  using Group = std::pair<model::Hash, std::uint64_t>;
  return read([&](Connection& c) -> std::expected<std::vector<Group>, StoreError> {
    auto st =
        TAVO_TRY(c.cached_bound("SELECT content_hash, max(size) AS sz, count(*) AS n FROM item\n"
                                "WHERE content_hash IS NOT NULL AND state != 'offline' AND size >= ?1\n"
                                "GROUP BY content_hash HAVING n > 1\n"
                                "ORDER BY sz * (n - 1) DESC, content_hash LIMIT ?2 OFFSET ?3",
                                min_size, limit, offset));
    std::vector<Group> out;
    TAVO_TRY(st.each_row([&](const Statement& row) {
      const auto blob = row.blob(0);
      auto hash = model::Hash::from_blob(blob.data(), blob.size());
      if (!hash) return;  // not a 32-byte digest: skipped after paging
      // A negative size is raised to 0 first, as the cast would turn it into a huge unsigned
      // number.
      out.emplace_back(*hash, static_cast<std::uint64_t>(std::max<std::int64_t>(row.int64(1), 0)));
    }));
    return out;
  });
}

// A source without items has no row here and so no entry in the result.
std::expected<std::vector<SourceLevelCounts>, StoreError> SqliteStore::level_histograms_by_source() const {
  return read([&](Connection& c) -> std::expected<std::vector<SourceLevelCounts>, StoreError> {
    // Answered from the covering index item_source_level, without a table read or a sort.
    auto st =
        TAVO_TRY(c.cached("SELECT source_id, index_level, state, count(*)\n"
                          "FROM item GROUP BY source_id, index_level, state ORDER BY source_id"));
    std::vector<SourceLevelCounts> out;
    TAVO_TRY(st.each_row([&](const Statement& row) {
      const std::int64_t source = row.int64(0);
      const std::int64_t level = row.int64(1);
      const auto n = static_cast<std::uint64_t>(row.int64(3));
      // The ORDER BY brings the rows of a source together, so comparing with the last entry is
      // enough to detect a new one. The entry is made before the level check, so a source whose
      // items all have levels outside 0 to 3 still appears, with zero counts.
      if (out.empty() || out.back().source_id != source) out.push_back(SourceLevelCounts{source, {}, {}});
      if (level < 0 || level > 3) return;
      // `all` includes the stuck items. Two level-1 rows of one source, 5 in a state that is not
      // stuck and 2 in a stuck one, give all[1] = 7 and not_stuck[1] = 5.
      out.back().all[level] += n;
      if (!is_stuck(row.text_view(2))) out.back().not_stuck[level] += n;
    }));
    return out;
  });
}

// Lists items in state ok that are due for their next level but have no job for it: level 0 is
// paired with target 1, level 1 with target 2. A job queued for some other level does not hide an
// item. Without an ORDER BY, the limit takes whichever rows SQLite meets first.
std::expected<std::vector<std::pair<Item, std::uint8_t>>, StoreError> SqliteStore::backlog(
    std::int64_t limit) const {
  using Entry = std::pair<Item, std::uint8_t>;
  static const std::string sql = fmt::format(
      "SELECT {}, CASE WHEN index_level = 0 THEN 1 ELSE 2 END AS target\n"
      "FROM item\n"
      "WHERE ((index_level = 0 AND state = 'ok')\n"
      "OR (index_level = 1 AND state = 'ok'))\n"
      "AND NOT EXISTS (SELECT 1 FROM index_queue q\n"
      "WHERE q.item_id = item.id AND q.target_level = index_level + 1)\n"
      "LIMIT ?1",
      ITEM_COLUMNS);
  return read([&](Connection& c) -> std::expected<std::vector<Entry>, StoreError> {
    auto st = TAVO_TRY(c.cached_bound(sql, limit));
    return st.collect<Entry>([](Statement& row) -> std::expected<Entry, StoreError> {
      auto item = TAVO_TRY(row_to_item(row));
      // The target follows the item columns, so index 16 holds only while ITEM_COLUMNS names
      // exactly 16 columns (0 to 15). Adding or removing one means changing this number.
      return Entry{std::move(item), static_cast<std::uint8_t>(row.int64(16))};
    });
  });
}

// A comparison operator cannot be bound as a parameter, so it is written into the text; the level
// itself is bound.
std::expected<std::vector<std::int64_t>, StoreError> SqliteStore::ids_at_level(std::uint8_t level,
                                                                               bool at_least) const {
  const std::string sql =
      fmt::format("SELECT id FROM item WHERE index_level {} ?1 ORDER BY id", at_least ? ">=" : "=");
  return read([&](Connection& c) -> std::expected<std::vector<std::int64_t>, StoreError> {
    auto st = TAVO_TRY(c.prepare(sql));
    TAVO_TRY(st.bind_all(static_cast<std::int64_t>(level)));
    return st.collect<std::int64_t>(id_of);
  });
}

std::expected<std::vector<std::int64_t>, StoreError> SqliteStore::ids_in_state(model::ItemState state) const {
  return read([&](Connection& c) -> std::expected<std::vector<std::int64_t>, StoreError> {
    auto st = TAVO_TRY(c.cached_bound("SELECT id FROM item WHERE state = ?1 ORDER BY id", state.as_str()));
    return st.collect<std::int64_t>(id_of);
  });
}

// The four columns must stay in the order uri_row reads them. Offline items are included, and the
// order of the rows is not defined.
std::expected<std::vector<model::UriRow>, StoreError> SqliteStore::list_uris(std::int64_t source_id) const {
  return read([&](Connection& c) -> std::expected<std::vector<model::UriRow>, StoreError> {
    auto st = TAVO_TRY(
        c.cached_bound("SELECT id, uri, modified_at, size FROM item WHERE source_id = ?1", source_id));
    return st.collect<model::UriRow>(uri_of);
  });
}

std::expected<std::vector<model::UriRow>, StoreError> SqliteStore::list_uris_under(
    std::int64_t source_id, std::string_view prefix) const {
  // For the prefix /docs/ the successor is /docs0, as 0 is the byte after the slash. The range
  // then holds /docs/ itself and /docs/a.txt, but neither /docs nor /docs-old. An empty prefix has
  // no successor, and the whole source is listed.
  auto upper = prefix_successor(prefix);
  if (!upper) return list_uris(source_id);
  return read([&](Connection& c) -> std::expected<std::vector<model::UriRow>, StoreError> {
    auto st =
        TAVO_TRY(c.cached_bound("SELECT id, uri, modified_at, size FROM item\n"
                                "WHERE source_id = ?1 AND uri >= ?2 AND uri < ?3",
                                source_id, prefix, *upper));
    return st.collect<model::UriRow>(uri_of);
  });
}

// Stops at the first match. An offline item counts, and so does one whose URI is the prefix
// itself.
std::expected<bool, StoreError> SqliteStore::any_uri_under(std::int64_t source_id,
                                                           std::string_view prefix) const {
  auto upper = prefix_successor(prefix);
  return read([&](Connection& c) -> std::expected<bool, StoreError> {
    if (!upper) {
      auto row = TAVO_TRY(
          c.query_optional<std::int64_t>("SELECT 1 FROM item WHERE source_id = ?1 LIMIT 1", source_id));
      return row.has_value();
    }
    auto row = TAVO_TRY(c.query_optional<std::int64_t>(
        "SELECT 1 FROM item WHERE source_id = ?1 AND uri >= ?2 AND uri < ?3 LIMIT 1", source_id, prefix,
        *upper));
    return row.has_value();
  });
}

// Hands rows to the sink one at a time as they are read, so a large source is never held in
// memory. The URI is a view into the current row, and a sink that keeps it must copy it. Rows
// delivered before an error stay delivered. Their order depends on the statement chosen, so
// callers must not rely on it.
std::expected<void, StoreError> SqliteStore::each_uri_under(std::int64_t source_id, std::string_view prefix,
                                                            UriRowSink on_row) const {
  static constexpr std::string_view kThroughIndex =
      "SELECT id, uri, modified_at, size FROM item WHERE source_id = ?1 AND uri >= ?2 AND uri < ?3";
  // The (source_id, uri) index lacks modified_at and size, so going through it costs a table
  // lookup for each row. For a large range, one pass over the table is cheaper. The WHERE is the
  // same as in kThroughIndex, so the choice affects speed and row order, not which rows come.
  static constexpr std::string_view kWholeTable =
      "SELECT id, uri, modified_at, size FROM item NOT INDEXED\n"
      "WHERE source_id = ?1 AND uri >= ?2 AND uri < ?3";
  // Whether the range holds at least a quarter of the table (ids are a close enough measure of
  // its size): counted on the (source_id, uri) index alone, and only up to that quarter.
  static constexpr std::string_view kLargeRange =
      "SELECT count(*) >= ?4 FROM (SELECT 1 FROM item WHERE source_id = ?1 AND uri >= ?2 AND uri < ?3 LIMIT "
      "?4)";
  auto upper = prefix_successor(prefix);
  return read([&](Connection& c) -> std::expected<void, StoreError> {
    const auto each = [&](Statement& st) {
      return st.each_row(
          [&](const Statement& row) { on_row(row.int64(0), row.text_view(1), row.int64(2), row.int64(3)); });
    };
    if (!upper) {
      auto st = TAVO_TRY(
          c.cached_bound("SELECT id, uri, modified_at, size FROM item WHERE source_id = ?1", source_id));
      return each(st);
    }
    // With a largest id of 1000 the quarter is 250: the count stops at 250 rows and calls the
    // range large, while a range of 249 rows is not. Gaps left by deleted ids raise the quarter
    // and so favour the index.
    const auto quarter = TAVO_TRY(c.query_value<std::int64_t>("SELECT coalesce(max(id), 0) / 4 FROM item"));
    // Ids up to 3, or an empty table, give a quarter of 0. The count would then be compared with 0
    // and any range would pass as large, so the index is used without asking.
    const bool large =
        quarter > 0 && TAVO_TRY(c.query_value<bool>(kLargeRange, source_id, prefix, *upper, quarter));
    auto st = TAVO_TRY(c.cached_bound(large ? kWholeTable : kThroughIndex, source_id, prefix, *upper));
    return each(st);
  });
}

}  // namespace tavo_core::store::sqlite
