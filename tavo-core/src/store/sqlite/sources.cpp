// Sources, pending change hints and key/value entries.
//
// Folder ranges: every operation that acts on the items inside a folder URI compares bytes as a
// half-open range [folder + "/", folder + "0") ("0" is the byte after "/"), after trimming the
// folder's trailing slashes. The range holds exactly the URIs that begin with the folder and a
// slash, so neither the folder's own item nor a sibling that merely shares its first bytes
// (file:///a/bc for file:///a/b) is ever counted or moved, whether or not the caller wrote the
// trailing slash; and no LIKE or GLOB ever sees a caller's text, so "%", "_" and ASCII case have
// no meaning. Together with source_id the range scans the unique (source_id, uri) index.
#include <fmt/format.h>

#include "store/sqlite/purge.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {
namespace {

// Bounds of the URIs inside a folder; nothing when the folder trims to the empty text (no URI
// begins with "/").
struct FolderRange {
  std::string lower;
  std::string upper;
};

std::optional<FolderRange> folder_range(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return std::nullopt;
  return FolderRange{std::string(folder) + "/", std::string(folder) + "0"};
}

// Paths are bound as raw bytes, so one that is not valid UTF-8 is stored unchanged; list_pending
// reads it back the same way.
Blob path_blob(const std::string& path) {
  return Blob{std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size())};
}

// Every source, offline ones included. size_under and count_under run one range query per id,
// because an index that starts with source_id can narrow the URI range only once the source is
// fixed.
std::expected<std::vector<std::int64_t>, StoreError> source_ids(Connection& c) {
  return c.query_list<std::int64_t>("SELECT id FROM source");
}

// A row of "id, kind, root, offline"; offline is any non-zero integer.
model::Source source_row(const Statement& row) {
  return model::Source{row.int64(0), row.text(1), row.text(2), row.int64(3) != 0};
}

}  // namespace

// ---- SourceStore -----------------------------------------------------------------------------

std::expected<std::optional<model::Source>, StoreError> SqliteStore::get_source(std::int64_t id) const {
  return read([&](Connection& c) -> std::expected<std::optional<model::Source>, StoreError> {
    auto st = TAVO_TRY(c.cached_bound("SELECT id, kind, root, offline FROM source WHERE id = ?1", id));
    auto row = TAVO_TRY(st.step());
    // An unknown id is an empty result here, not an error; is_offline reports it as not_found
    // instead.
    if (!row) return std::optional<model::Source>{};
    return std::optional<model::Source>{source_row(st)};
  });
}

std::expected<std::vector<model::Source>, StoreError> SqliteStore::list_sources() const {
  return read([&](Connection& c) -> std::expected<std::vector<model::Source>, StoreError> {
    auto st = TAVO_TRY(c.cached("SELECT id, kind, root, offline FROM source ORDER BY id"));
    return st.collect<model::Source>(source_row);
  });
}

std::expected<std::int64_t, StoreError> SqliteStore::ensure_source(std::string_view kind,
                                                                   std::string_view root) const {
  return write([&](Connection& c) {
    // The update on conflict writes back the kind the row already has. It is there for RETURNING,
    // which yields no row under DO NOTHING; this way a new and an existing source both give their
    // id, and an existing one keeps its offline flag.
    return c.query_value<std::int64_t>(
        "INSERT INTO source(kind, root) VALUES (?1, ?2)\n"
        "ON CONFLICT(kind, root) DO UPDATE SET kind = excluded.kind\n"
        "RETURNING id",
        kind, root);
  });
}

std::expected<void, StoreError> SqliteStore::remove_source(std::int64_t id) const {
  // The dot after the id keeps other sources out: for id 7 the range ["source.7.", "source.7/")
  // holds "source.7.x" but not "source.70.x", since "0" sorts after "/".
  const std::string source_keys = fmt::format("source.{}.", id);
  const std::string source_keys_end = fmt::format("source.{}/", id);  // "/" follows "."
  const std::string stamp_key = fmt::format("bookmark.stamp.{}", id);
  // The items go by the cascade; their content then goes exactly as for delete_items.
  with_bit_indexes([](BitIndexMap& bits) { bits.clear(); });
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    // The hashes are gathered before the delete: once the cascade has removed the items, nothing
    // links the source to its content any more.
    std::vector<std::vector<std::uint8_t>> hashes;
    {
      // DISTINCT because several items may share one content; items without a content hash have
      // nothing to purge.
      auto st = TAVO_TRY(c.cached_bound(
          "SELECT DISTINCT content_hash FROM item WHERE source_id = ?1 AND content_hash IS NOT NULL", id));
      TAVO_TRY(st.each_row([&](const Statement& row) {
        const auto bytes = row.blob(0);
        // Copied out at once, since SQLite keeps a column's bytes only until the statement steps
        // on.
        hashes.emplace_back(bytes.begin(), bytes.end());
      }));
    }
    TAVO_TRY(c.execute("DELETE FROM source WHERE id = ?1", id));
    TAVO_TRY(c.execute("DELETE FROM meta WHERE key >= ?1 AND key < ?2", source_keys, source_keys_end));
    TAVO_TRY(c.execute("DELETE FROM meta WHERE key = ?1", stamp_key));
    // Last, because until the cascade has run the source's own items still refer to these hashes.
    return purge_unshared(*this, c, std::move(hashes));
  });
}

// Flips the source's flag and its items' states in one transaction, so the two agree. Only items
// in the `from` state change: with three items ok and one extract_failed, going offline turns the
// three to offline and coming back turns them to ok, while the failed one stays as it is both
// times.
std::expected<void, StoreError> SqliteStore::set_offline(std::int64_t id, bool offline) const {
  const std::string_view from = offline ? "ok" : "offline";
  const std::string_view to = offline ? "offline" : "ok";
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(c.execute("UPDATE source SET offline = ?2 WHERE id = ?1", id, std::int64_t{offline}));
    TAVO_TRY(c.execute("UPDATE item SET state = ?3 WHERE source_id = ?1 AND state = ?2", id, from, to));
    return {};
  });
}

std::expected<bool, StoreError> SqliteStore::is_offline(std::int64_t id) const {
  return read([&](Connection& c) -> std::expected<bool, StoreError> {
    auto v = TAVO_TRY(c.query_optional<bool>("SELECT offline FROM source WHERE id = ?1", id));
    // A missing source is an error rather than false, so a caller cannot take it for one that is
    // online.
    if (!v) return std::unexpected(StoreError::not_found(fmt::format("source {}", id)));
    return *v;
  });
}

std::expected<std::uint64_t, StoreError> SqliteStore::move_items(
    std::int64_t from, std::int64_t to, std::optional<std::string_view> folder) const {
  std::optional<FolderRange> range;
  if (folder) {
    range = folder_range(*folder);
    // A folder that trims to nothing moves nothing. Falling through with an empty range would run
    // the statement without bounds and move every item of the source.
    if (!range) return std::uint64_t{0};
  }
  return write([&](Connection& c) -> std::expected<std::uint64_t, StoreError> {
    // The pair (source_id, uri) is unique, so an item whose URI the target already has is skipped:
    // it stays with `from` and is not counted. OR IGNORE does not cover foreign keys, so moving
    // items to a source that does not exist still fails.
    auto moved = TAVO_TRY(
        range ? c.execute("UPDATE OR IGNORE item SET source_id = ?2\n"
                          "WHERE source_id = ?1 AND uri >= ?3 AND uri < ?4",
                          from, to, range->lower, range->upper)
              : c.execute("UPDATE OR IGNORE item SET source_id = ?2 WHERE source_id = ?1", from, to));
    return static_cast<std::uint64_t>(moved);
  });
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, StoreError> SqliteStore::size_under(
    std::string_view folder) const {
  using Totals = std::pair<std::uint64_t, std::uint64_t>;
  // The totals are bytes first, then items, without folders and offline items; count_under leaves
  // out neither. With one subfolder, files of 100 and 50 bytes and an offline file of 30, this
  // gives {150, 2} and count_under gives 4.
  const auto range = folder_range(folder);
  if (!range) return Totals{0, 0};
  return read([&](Connection& c) -> std::expected<Totals, StoreError> {
    auto ids = TAVO_TRY(source_ids(c));
    Totals totals{0, 0};
    for (std::int64_t id : ids) {
      auto st = TAVO_TRY(c.cached_bound(
          "SELECT coalesce(sum(size), 0), count(*) FROM item\n"
          "WHERE source_id = ?1 AND uri >= ?2 AND uri < ?3 AND kind != 'folder' AND state != 'offline'",
          id, range->lower, range->upper));
      // An aggregate without GROUP BY yields exactly one row even when nothing matches, so the
      // step's answer needs no test; coalesce turns the NULL sum of no rows into 0.
      TAVO_TRY(st.step());
      // A negative sum would wrap to a huge unsigned number, so it counts as 0.
      totals.first += static_cast<std::uint64_t>(std::max<std::int64_t>(st.int64(0), 0));
      totals.second += static_cast<std::uint64_t>(std::max<std::int64_t>(st.int64(1), 0));
    }
    return totals;
  });
}

std::expected<std::uint64_t, StoreError> SqliteStore::count_under(std::string_view folder) const {
  const auto range = folder_range(folder);
  if (!range) return std::uint64_t{0};
  return read([&](Connection& c) -> std::expected<std::uint64_t, StoreError> {
    auto ids = TAVO_TRY(source_ids(c));
    std::uint64_t total = 0;
    for (std::int64_t id : ids) {
      auto n = TAVO_TRY(c.query_value<std::int64_t>(
          "SELECT COUNT(*) FROM item WHERE source_id = ?1 AND uri >= ?2 AND uri < ?3", id, range->lower,
          range->upper));
      total += static_cast<std::uint64_t>(n);
    }
    return total;
  });
}

// ---- PendingStore ----------------------------------------------------------------------------

std::expected<std::vector<model::PendingChange>, StoreError> SqliteStore::list_pending(
    std::int64_t source_id) const {
  return read([&](Connection& c) -> std::expected<std::vector<model::PendingChange>, StoreError> {
    // There is no ORDER BY, so callers must not rely on the order of the hints.
    auto st = TAVO_TRY(c.cached_bound(
        "SELECT path, first_seen, last_seen FROM pending_change WHERE source_id = ?1", source_id));
    std::vector<model::PendingChange> changes;
    TAVO_TRY(st.each_row([&](const Statement& row) {
      const auto path = row.blob(0);
      changes.push_back(
          {std::string(reinterpret_cast<const char*>(path.data()), path.size()), row.int64(1), row.int64(2)});
    }));
    return changes;
  });
}

std::expected<void, StoreError> SqliteStore::record_pending(
    std::int64_t source_id, std::span<const model::PendingChange> changes) const {
  // Returns before the writer is taken, so an empty list never waits for another write.
  if (changes.empty()) return {};
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    for (const auto& change : changes) {
      // A path already recorded has its time span widened, never narrowed: a stored 100 to 200 and
      // a new 150 to 300 become 100 to 300. Hints may therefore arrive late, out of order or twice
      // in one call.
      TAVO_TRY(
          c.execute("INSERT INTO pending_change(source_id, path, first_seen, last_seen)\n"
                    "VALUES (?1, ?2, ?3, ?4)\n"
                    "ON CONFLICT(source_id, path) DO UPDATE SET\n"
                    "first_seen = min(first_seen, excluded.first_seen),\n"
                    "last_seen = max(last_seen, excluded.last_seen)",
                    source_id, path_blob(change.path), change.first_seen, change.last_seen));
    }
    return {};
  });
}

std::expected<void, StoreError> SqliteStore::remove_pending(std::int64_t source_id,
                                                            std::span<const std::string> paths) const {
  if (paths.empty()) return {};
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    for (const auto& path : paths) {
      // The path must be bound as a blob, as record_pending stores it: SQLite never finds a text
      // equal to a blob, so a text parameter would delete nothing. A path with no hint is no
      // error.
      TAVO_TRY(c.execute("DELETE FROM pending_change WHERE source_id = ?1 AND path = ?2", source_id,
                         path_blob(path)));
    }
    return {};
  });
}

std::expected<void, StoreError> SqliteStore::clear_pending(std::int64_t source_id) const {
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(c.execute("DELETE FROM pending_change WHERE source_id = ?1", source_id));
    return {};
  });
}

// ---- MetaStore -------------------------------------------------------------------------------

std::expected<std::optional<std::string>, StoreError> SqliteStore::get_meta(std::string_view key) const {
  return read([&](Connection& c) {
    return c.query_optional<std::string>("SELECT value FROM meta WHERE key = ?1", key);
  });
}

std::expected<void, StoreError> SqliteStore::set_meta(std::string_view key, std::string_view value) const {
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    // Replaces the value of an existing key. Entries under "source.<id>." and the key
    // "bookmark.stamp.<id>" last only as long as their source, because remove_source deletes them.
    TAVO_TRY(
        c.execute("INSERT INTO meta(key, value) VALUES (?1, ?2)\n"
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  key, value));
    return {};
  });
}

}  // namespace tavo_core::store::sqlite
