// Item writes: level-0 rows from file metadata, index levels and states, renames, deletion.
//
// Content is shared by content hash, so deleting or restricting items ends with a check of every
// hash those items held: a hash no remaining item refers to is purged in the same transaction
// (content row, chunks, blocks, full-text rows and the chunks' vectors). The in-memory bit indexes
// are emptied before the transaction, under their own lock, never while the writer is held; they
// are rebuilt from the database when next needed.
#include <fmt/format.h>

#include <algorithm>

#include "store/sqlite/purge.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {
namespace {

constexpr std::size_t kUpsertBatch = 5000;
// A first import commits less often: every commit writes each page it changed to the log again,
// and the (source, URI) index takes the new rows all over its pages.
constexpr std::size_t kInsertTransaction = 20000;

// The upsert is an update of the existing row followed, only when there is none, by an insert;
// the effect is that of INSERT … ON CONFLICT(source_id, uri) DO UPDATE with every metadata column
// taken from the meta. The title is assigned only when it changed: an assignment to the title
// (even of the same text) fires the title-index trigger, which deletes and re-inserts the row in
// both file-name tables, and re-listing an unchanged tree would pay that for every file.
constexpr std::string_view kUpdateExisting =
    "UPDATE item SET kind = ?4, mime = ?5, size = ?6, inode = ?7, created_at = ?8, modified_at = ?9, "
    "accessed_at = ?10, extra = ?11\n"
    "WHERE source_id = ?1 AND uri = ?2 RETURNING id, title IS NOT ?3";
constexpr std::string_view kUpdateTitle = "UPDATE item SET title = ?2 WHERE id = ?1";
constexpr std::string_view kInsertNew =
    "INSERT INTO item(source_id, uri, title, kind, mime, size, inode, created_at, modified_at, "
    "accessed_at, extra, state)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "CASE WHEN json_extract(?11, '$.name_only') THEN 'unsupported' ELSE 'ok' END)\n"
    "RETURNING id";

// The first-import insert: no probe before it and nothing read back. A row that exists already
// is left alone here and goes through upsert_one. The state is bound when the meta's name_only
// is absent or a boolean (every meta the walk makes); otherwise ?12 is null and SQL decides as
// kInsertNew does.
constexpr std::string_view kInsertIfNew =
    "INSERT INTO item(source_id, uri, title, kind, mime, size, inode, created_at, modified_at, "
    "accessed_at, extra, state)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "coalesce(?12, CASE WHEN json_extract(?11, '$.name_only') THEN 'unsupported' ELSE 'ok' END))\n"
    "ON CONFLICT(source_id, uri) DO NOTHING";

std::expected<std::string, StoreError> json_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(StoreError::json(e.what()));
  }
}

// Runs one of the two row statements with the meta bound; the first row or nothing.
std::expected<std::optional<std::pair<std::int64_t, bool>>, StoreError> run_meta(Connection& c,
                                                                                 std::string_view sql,
                                                                                 std::int64_t source_id,
                                                                                 const model::ItemMeta& m,
                                                                                 const std::string& extra) {
  auto st = TAVO_TRY(c.cached(sql));
  // Sizes and inodes are unsigned on disk; their 64 bits are stored as a signed integer.
  std::optional<std::int64_t> inode;
  if (m.inode) inode = static_cast<std::int64_t>(*m.inode);
  TAVO_TRY(st.bind_all(source_id, m.uri, m.title, m.kind, m.mime, static_cast<std::int64_t>(m.size), inode,
                       m.created_at, m.modified_at, m.accessed_at, extra));
  auto row = TAVO_TRY(st.step());
  if (!row) return std::nullopt;
  const bool flag = st.column_count() > 1 && st.int64(1) != 0;
  return std::pair{st.int64(0), flag};
}

// The extra text and the state of a new row, without serialising the two extras every walked
// entry has.
std::expected<std::pair<std::string, std::optional<std::string_view>>, StoreError> new_row_fields(
    const model::ItemMeta& m) {
  if (m.extra.is_object()) {
    const auto it = m.extra.find("name_only");
    if (it == m.extra.end()) {
      if (m.extra.empty()) return std::pair{std::string("{}"), std::optional<std::string_view>("ok")};
      return std::pair{TAVO_TRY(json_text(m.extra)), std::optional<std::string_view>("ok")};
    }
    if (it->is_boolean()) {
      const std::string_view state = it->get<bool>() ? "unsupported" : "ok";
      if (m.extra.size() == 1 && it->get<bool>())
        return std::pair{std::string(R"({"name_only":true})"), state};
      return std::pair{TAVO_TRY(json_text(m.extra)), std::optional(state)};
    }
  }
  return std::pair{TAVO_TRY(json_text(m.extra)), std::optional<std::string_view>()};
}

// True when the row was inserted, false when one for (source, URI) exists already. `st` is
// kInsertIfNew, prepared once per batch.
std::expected<bool, StoreError> insert_if_new(Statement& st, std::int64_t source_id,
                                              const model::ItemMeta& m) {
  auto [extra, state] = TAVO_TRY(new_row_fields(m));
  std::optional<std::int64_t> inode;
  if (m.inode) inode = static_cast<std::int64_t>(*m.inode);
  // The texts are bound without copies: they outlive the run, and the caller clears the bindings
  // once its batch is written.
  TAVO_TRY(st.bind(1, source_id));
  TAVO_TRY(st.bind_unowned(2, m.uri));
  TAVO_TRY(st.bind_unowned(3, m.title));
  TAVO_TRY(st.bind_unowned(4, m.kind));
  TAVO_TRY(m.mime ? st.bind_unowned(5, *m.mime) : st.bind(5, std::nullopt));
  TAVO_TRY(st.bind(6, static_cast<std::int64_t>(m.size)));
  TAVO_TRY(st.bind(7, inode));
  TAVO_TRY(st.bind(8, m.created_at));
  TAVO_TRY(st.bind(9, m.modified_at));
  TAVO_TRY(st.bind(10, m.accessed_at));
  TAVO_TRY(st.bind_unowned(11, extra));
  TAVO_TRY(state ? st.bind_unowned(12, *state) : st.bind(12, std::nullopt));
  return TAVO_TRY(st.run()) == 1;
}

std::expected<std::int64_t, StoreError> upsert_one(Connection& c, std::int64_t source_id,
                                                   const model::ItemMeta& m) {
  auto extra = TAVO_TRY(json_text(m.extra));
  auto existing = TAVO_TRY(run_meta(c, kUpdateExisting, source_id, m, extra));
  if (existing) {
    const auto [id, retitled] = *existing;
    if (retitled) {
      TAVO_TRY(c.execute(kUpdateTitle, id, m.title));
    }
    return id;
  }
  auto inserted = TAVO_TRY(run_meta(c, kInsertNew, source_id, m, extra));
  if (!inserted) return std::unexpected(sqlite_error(/*SQLITE_ERROR*/ 1, "insert returned no id"));
  return (inserted)->first;
}

std::expected<void, StoreError> run_per_id(Connection& c, std::string_view sql,
                                           std::span<const std::int64_t> ids) {
  for (std::int64_t id : ids) {
    TAVO_TRY(c.execute(sql, id));
  }
  return {};
}

// Collects the hashes the items hold, applies `change` to each, then purges every hash that no
// remaining item refers to.
template <typename Change>
std::expected<void, StoreError> change_and_purge(const SqliteStore& store, Connection& c,
                                                 std::span<const std::int64_t> ids, Change change) {
  std::vector<std::vector<std::uint8_t>> hashes;
  for (std::int64_t id : ids) {
    auto h = TAVO_TRY(c.query_optional<std::vector<std::uint8_t>>(
        "SELECT content_hash FROM item WHERE id = ?1 AND content_hash IS NOT NULL", id));
    if (h) hashes.push_back(std::move(*h));
    TAVO_TRY(change(id));
  }
  return purge_unshared(store, c, std::move(hashes));
}

}  // namespace

std::expected<void, StoreError> purge_unshared(const SqliteStore& store, Connection& c,
                                               std::vector<std::vector<std::uint8_t>> hashes) {
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  if (hashes.empty()) return {};
  auto models = TAVO_TRY(store.models(c));
  for (const auto& hash : hashes) {
    auto used = TAVO_TRY(
        c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM item WHERE content_hash = ?1)", Blob{hash}));
    if (used) continue;
    TAVO_TRY(SqliteStore::purge_content(c, hash, models));
  }
  return {};
}

std::expected<std::vector<std::int64_t>, StoreError> SqliteStore::upsert_items(
    std::int64_t source_id, std::span<const model::ItemMeta> metas) const {
  std::vector<std::int64_t> ids;
  ids.reserve(metas.size());
  for (std::size_t start = 0; start < metas.size(); start += kUpsertBatch) {
    const auto batch = metas.subspan(start, std::min(kUpsertBatch, metas.size() - start));
    TAVO_TRY(write([&](Connection& c) -> std::expected<void, StoreError> {
      for (const auto& m : batch) ids.push_back(TAVO_TRY(upsert_one(c, source_id, m)));
      return {};
    }));
  }
  return ids;
}

std::expected<std::uint64_t, StoreError> SqliteStore::insert_new_items(
    std::int64_t source_id, std::span<const model::ItemMeta> metas) const {
  std::uint64_t inserted = 0;
  for (std::size_t start = 0; start < metas.size(); start += kInsertTransaction) {
    const auto batch = metas.subspan(start, std::min(kInsertTransaction, metas.size() - start));
    TAVO_TRY(write([&](Connection& c) -> std::expected<void, StoreError> {
      std::uint64_t n = 0;
      auto st = TAVO_TRY(c.cached(kInsertIfNew));
      auto rows = [&]() -> std::expected<void, StoreError> {
        for (const auto& m : batch) {
          if (TAVO_TRY(insert_if_new(st, source_id, m))) {
            ++n;
          } else {
            TAVO_TRY(upsert_one(c, source_id, m));
          }
        }
        return {};
      }();
      st.clear_bindings();
      if (!rows) return rows;
      inserted += n;
      return {};
    }));
  }
  return inserted;
}

std::expected<bool, StoreError> SqliteStore::advance_level(std::int64_t id, std::uint8_t from,
                                                           std::uint8_t to) const {
  if (int{to} != int{from} + 1) return std::unexpected(StoreError::InvalidLevelTransition{from, to});
  return write([&](Connection& c) -> std::expected<bool, StoreError> {
    auto changed = TAVO_TRY(c.execute("UPDATE item SET index_level = ?3 WHERE id = ?1 AND index_level = ?2",
                                      id, std::int64_t{from}, std::int64_t{to}));
    return changed == 1;
  });
}

std::expected<void, StoreError> SqliteStore::reset_level(std::int64_t id) const {
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(c.execute(
        "UPDATE item SET index_level = 0, state = CASE WHEN state IN ('extract_failed', 'too_large', "
        "'unsupported', 'needs_ocr', 'restricted', 'cloud_only') THEN 'ok' ELSE state END WHERE id = ?1",
        id));
    return {};
  });
}

std::expected<void, StoreError> SqliteStore::set_state(std::int64_t id, model::ItemState state) const {
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(c.execute("UPDATE item SET state = ?2 WHERE id = ?1", id, state.as_str()));
    return {};
  });
}

std::expected<void, StoreError> SqliteStore::set_content_hash(std::int64_t id,
                                                              const model::Hash& hash) const {
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(c.execute("UPDATE item SET content_hash = ?2 WHERE id = ?1", id, Blob{hash.bytes}));
    return {};
  });
}

std::expected<void, StoreError> SqliteStore::merge_extra(std::int64_t id, const nlohmann::json& patch) const {
  // A merge patch that is not an object would replace extra whole with a non-object.
  if (!patch.is_object()) return std::unexpected(StoreError::json("merge patch must be a JSON object"));
  auto text = TAVO_TRY(json_text(patch));
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(
        c.execute("UPDATE item SET extra = json_patch(coalesce(extra, '{}'), ?2) WHERE id = ?1", id, text));
    return {};
  });
}

std::expected<void, StoreError> SqliteStore::rename(std::int64_t id, std::string_view uri,
                                                    std::string_view title) const {
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    auto changed = TAVO_TRY(c.execute("UPDATE item SET uri = ?2, title = ?3 WHERE id = ?1", id, uri, title));
    if (changed == 0) return std::unexpected(StoreError::not_found(fmt::format("item {}", id)));
    return {};
  });
}

std::expected<void, StoreError> SqliteStore::delete_items(std::span<const std::int64_t> ids) const {
  with_bit_indexes([](BitIndexMap& bits) { bits.clear(); });
  return write([&](Connection& c) {
    return change_and_purge(*this, c, ids,
                            [&](std::int64_t id) { return c.execute("DELETE FROM item WHERE id = ?1", id); });
  });
}

std::expected<void, StoreError> SqliteStore::restrict(std::span<const std::int64_t> ids) const {
  with_bit_indexes([](BitIndexMap& bits) { bits.clear(); });
  return write([&](Connection& c) {
    return change_and_purge(*this, c, ids, [&](std::int64_t id) -> std::expected<std::int64_t, StoreError> {
      auto r = c.execute(
          "UPDATE item SET index_level = 0, state = 'restricted', content_hash = NULL WHERE id = ?1", id);
      if (!r) return r;
      return c.execute("DELETE FROM index_queue WHERE item_id = ?1", id);
    });
  });
}

std::expected<void, StoreError> SqliteStore::unrestrict(std::span<const std::int64_t> ids) const {
  return write([&](Connection& c) {
    return run_per_id(c, "UPDATE item SET state = 'ok' WHERE id = ?1 AND state = 'restricted'", ids);
  });
}

std::expected<void, StoreError> SqliteStore::skip_l2(std::span<const std::int64_t> ids) const {
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    for (std::int64_t id : ids) {
      TAVO_TRY(c.execute("UPDATE item SET index_level = 2 WHERE id = ?1 AND index_level = 1", id));
      TAVO_TRY(c.execute("DELETE FROM index_queue WHERE item_id = ?1 AND target_level = 2", id));
    }
    return {};
  });
}

std::expected<std::uint64_t, StoreError> SqliteStore::requeue_extract_failed(std::int64_t source_id) const {
  return write([&](Connection& c) -> std::expected<std::uint64_t, StoreError> {
    TAVO_TRY(
        c.execute("DELETE FROM index_queue WHERE item_id IN "
                  "(SELECT id FROM item WHERE source_id = ?1 AND state = 'extract_failed')",
                  source_id));
    auto items = TAVO_TRY(c.execute(
        "UPDATE item SET state = 'ok', index_level = 0 WHERE source_id = ?1 AND state = 'extract_failed'",
        source_id));
    TAVO_TRY(
        c.execute("UPDATE index_queue SET not_before = NULL WHERE not_before IS NOT NULL "
                  "AND item_id IN (SELECT id FROM item WHERE source_id = ?1)",
                  source_id));
    return static_cast<std::uint64_t>(items);
  });
}

}  // namespace tavo_core::store::sqlite
