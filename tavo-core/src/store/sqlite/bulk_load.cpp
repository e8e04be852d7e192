// Bulk load of the item table: a first import into an empty store runs without the item table's
// secondary indexes, title full-text triggers and state checks, and rebuilds them once at the end.
//
// The removed definitions are saved as JSON under the meta key "bulk_load" and read back at the
// end of the import or, after a crash, at the next opening. That saved text sits in the database
// file, where anyone who can write the file can change it, and it would run on the writer; so it
// is trusted only as far as it is the store's own. The store knows every index and trigger it
// defers (its migrations create them), so each saved statement must equal, up to white space, the
// statement the store creates for that type and name, and the store's own text is what runs.
// Anything else (another trigger body, another table, a second statement) fails the whole
// completion before any statement runs.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/migrations.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_core::store::sqlite {
namespace {

constexpr std::string_view kTarget = "tavo_core::store::sqlite";
constexpr std::string_view kBulkLoadKey = "bulk_load";
constexpr std::string_view kDeferredObjects =
    "SELECT type, name, sql FROM sqlite_master\n"
    "WHERE tbl_name = 'item' AND type IN ('index', 'trigger') AND sql IS NOT NULL\n"
    "ORDER BY type, name";

// The full-text tables' in-memory term limit during the fill, and SQLite's default.
constexpr std::int64_t kFillHashBytes = 256ll << 20;
constexpr std::int64_t kDefaultHashBytes = 1ll << 20;
// The index builds sort on the writer's thread and up to four helpers, in runs of 4 MiB.
constexpr int kSortThreads = 4;
constexpr int kSortRunKiB = 4096;
// Pages the write-ahead log may hold before a commit copies them into the database (with two
// fsyncs): SQLite's 1000 during normal work, 64 MiB of pages while a bulk load writes.
constexpr int kBulkCheckpointPages = 16384;
constexpr int kDefaultCheckpointPages = 1000;

struct SavedObject {
  std::string type;  // "index" or "trigger"
  std::string name;
  std::string sql;
};

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::expected<std::vector<SavedObject>, StoreError> parse_saved(const std::string& text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  const auto bad = [] {
    return std::unexpected(
        StoreError::json("bulk_load: expected an array of [type, name, sql] string triples"));
  };
  if (doc.is_discarded() || !doc.is_array()) return bad();
  std::vector<SavedObject> out;
  for (const auto& e : doc) {
    if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string())
      return bad();
    out.push_back({e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()});
  }
  return out;
}

// White space runs collapse to one space and the ends are trimmed: the only difference a saved
// statement may show from the store's own.
std::string normalised(std::string_view sql) {
  std::string out;
  bool gap = false;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// The item table's indexes and triggers as the store creates them: the migrations run on an
// empty in-memory database, read back with the query that begin_bulk_load saves them with.
// Keyed by "type name".
std::expected<std::map<std::string, std::string>, StoreError> own_deferred_objects() {
  auto mem = TAVO_TRY(
      Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  for (const migrations::Migration& m : migrations::all()) {
    TAVO_TRY(mem.exec(m.sql));
  }
  auto st = TAVO_TRY(mem.prepare(std::string(kDeferredObjects)));
  std::map<std::string, std::string> out;
  TAVO_TRY(st.each_row([&](const Statement& row) { out[row.text(0) + " " + row.text(1)] = row.text(2); }));
  return out;
}

// The statement to run for a saved object: the store's own text for it, provided the saved text
// is that statement up to white space. Anything else (another body, another table, a second
// statement, an object the store does not defer) is refused.
std::expected<std::string, StoreError> checked_statement(const std::map<std::string, std::string>& own,
                                                         const SavedObject& o) {
  const auto it = own.find(o.type + " " + o.name);
  if (it == own.end() || normalised(it->second) != normalised(o.sql)) {
    return std::unexpected(StoreError::sqlite(
        SQLITE_CORRUPT,
        fmt::format("bulk_load: the saved statement of {} \"{}\" is not one this store creates; "
                    "nothing was restored",
                    o.type, o.name)));
  }
  return it->second;
}

std::expected<void, StoreError> run_one(Connection& conn, std::string_view sql) {
  auto st = TAVO_TRY(conn.prepare(sql));
  TAVO_TRY(st.run());
  return {};
}

// Commits what the transaction wrote so far and opens the next one at once, still holding the
// writer: the log copier can copy those pages into the database while the next step runs, and
// nothing else writes in between.
std::expected<void, StoreError> commit_step(Connection& writer) {
  return writer.exec("COMMIT; BEGIN IMMEDIATE;");
}

}  // namespace

std::expected<void, StoreError> finish_bulk_load(Connection& writer) {
  auto saved_text =
      TAVO_TRY(writer.query_optional<std::string>("SELECT value FROM meta WHERE key = ?1", kBulkLoadKey));
  if (!saved_text) return {};
  auto saved = TAVO_TRY(parse_saved(*saved_text));
  auto own = TAVO_TRY(own_deferred_objects());
  std::vector<SavedObject> statements;
  for (const SavedObject& o : saved) {
    auto sql = TAVO_TRY(checked_statement(own, o));
    statements.push_back({o.type, o.name, std::move(sql)});
  }
  const auto start = std::chrono::steady_clock::now();
  // Title rows first, then the triggers: every item gets its rows exactly once. The full-text
  // tables collect new terms in memory and write them out as a segment whenever that memory
  // reaches its limit (1 MiB by default); with the default, a million titles make hundreds of
  // small segments that are merged over and over. A large limit for the fill writes a few big
  // ones. The limit is a setting of the table, saved in the database, so it is put back in the
  // same transaction.
  TAVO_TRY(
      writer.exec(fmt::format("INSERT INTO item_title_fts(item_title_fts, rank) VALUES ('hashsize', {0});"
                              "INSERT INTO item_title_bi(item_title_bi, rank) VALUES ('hashsize', {0});",
                              kFillHashBytes)));
  auto filled = writer.exec(
      "INSERT INTO item_title_fts(rowid, title, squashed)\n"
      "SELECT id, title, tavo_squash(title) FROM item\n"
      "WHERE id NOT IN (SELECT rowid FROM item_title_fts);"
      "INSERT INTO item_title_bi(rowid, t)\n"
      "SELECT id, tavo_cjk_bigrams(title) FROM item\n"
      "WHERE id NOT IN (SELECT rowid FROM item_title_bi);");
  if (!filled) return filled;
  TAVO_TRY(
      writer.exec(fmt::format("INSERT INTO item_title_fts(item_title_fts, rank) VALUES ('hashsize', {0});"
                              "INSERT INTO item_title_bi(item_title_bi, rank) VALUES ('hashsize', {0});",
                              kDefaultHashBytes)));
  // The title rows (about half of what the completion writes) are committed before the indexes
  // are built, and each index once it is built, so that the log copier copies them meanwhile
  // instead of the last commit copying everything on this thread. A completion that stops after
  // one of these commits keeps the marker, and the next one goes on from there: title rows are
  // only added where missing, and an index or trigger that exists already is left as it is. The
  // triggers come last, with the marker's removal.
  TAVO_TRY(commit_step(writer));
  // Each index is built by one scan of the table and a sort. SQLite shares a sort with helper
  // threads only when the sort may go to temporary files (temp_store = FILE); it then cuts the
  // keys into runs of the page cache's size, which the helpers sort side by side before they are
  // merged. With the writer's temp_store = MEMORY, or a cache larger than the keys, the whole sort
  // runs on this thread. The table scan reads past the cache either way, so a small cache costs
  // nothing here. The runs hold index keys only (kinds, times, inodes, levels); SQLite creates
  // its temporary files 0600 and unlinks them at once. A writer whose temporary database is open
  // cannot switch inside the transaction and sorts alone.
  const auto cache_size = TAVO_TRY(writer.query_value<std::int64_t>("PRAGMA cache_size"));
  const auto temp_store = TAVO_TRY(writer.query_value<std::int64_t>("PRAGMA temp_store"));
  const bool spill = writer.exec("PRAGMA temp_store = FILE;").has_value();
  const auto restore = [&] {
    auto done = writer.exec(fmt::format("PRAGMA threads = 0; PRAGMA cache_size = {};", cache_size));
    if (done && spill) {
      if (auto back = writer.exec(fmt::format("PRAGMA temp_store = {};", temp_store)); !back) {
        tavo_platform::log::warn(kTarget, "批量导入：临时存储设置未能恢复",
                                 {{"err", back.error().message()}});
      }
    }
    return done;
  };
  if (auto set = writer.exec(
          fmt::format("PRAGMA threads = {}; PRAGMA cache_size = -{};", kSortThreads, kSortRunKiB));
      !set) {
    (void)restore();
    return set;
  }
  for (const SavedObject& o : statements) {
    auto done = [&]() -> std::expected<void, StoreError> {
      auto present = TAVO_TRY(writer.query_optional<std::int64_t>(
          "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2", o.type, o.name));
      if (present) return {};
      TAVO_TRY(run_one(writer, o.sql));
      if (o.type == "index") TAVO_TRY(commit_step(writer));
      return {};
    }();
    if (!done) {
      (void)restore();
      return done;
    }
  }
  TAVO_TRY(restore());
  TAVO_TRY(writer.exec(fmt::format("PRAGMA wal_autocheckpoint = {};", kDefaultCheckpointPages)));
  TAVO_TRY(writer.execute("DELETE FROM meta WHERE key = ?1", kBulkLoadKey));
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  tavo_platform::log::info(kTarget, "批量导入结束：索引已重建",
                           {{"elapsed", fmt::format("{:.1f}ms", elapsed.count())}});
  return {};
}

std::expected<bool, StoreError> SqliteStore::begin_bulk_load() const {
  return write([](Connection& c) -> std::expected<bool, StoreError> {
    const auto long_log = [&] {
      return c.exec(fmt::format("PRAGMA wal_autocheckpoint = {};", kBulkCheckpointPages));
    };
    auto marker = TAVO_TRY(c.query_optional<std::int64_t>("SELECT 1 FROM meta WHERE key = ?1", kBulkLoadKey));
    if (marker) {
      TAVO_TRY(long_log());
      return true;
    }
    auto any_item = TAVO_TRY(c.query_optional<std::int64_t>("SELECT 1 FROM item LIMIT 1"));
    if (any_item) return false;

    std::vector<SavedObject> objects;
    auto st = TAVO_TRY(c.cached(kDeferredObjects));
    TAVO_TRY(st.each_row([&](const Statement& row) {
      objects.push_back({row.text(0), row.text(1), row.text(2)});
    }));
    st.reset();

    nlohmann::json list = nlohmann::json::array();
    for (const SavedObject& o : objects) list.push_back({o.type, o.name, o.sql});
    std::string text;
    try {
      text = list.dump();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(StoreError::json(e.what()));
    }
    TAVO_TRY(c.execute("INSERT INTO meta(key, value) VALUES (?1, ?2)", kBulkLoadKey, text));
    for (const SavedObject& o : objects) {
      std::string type = o.type;
      std::transform(type.begin(), type.end(), type.begin(),
                     [](unsigned char ch) { return std::toupper(ch); });
      TAVO_TRY(c.exec("DROP " + type + " " + quote_identifier(o.name) + ";"));
    }
    TAVO_TRY(long_log());
    tavo_platform::log::info(kTarget, "首次批量导入：暂缓索引维护", {{"n", std::to_string(objects.size())}});
    return true;
  });
}

std::expected<void, StoreError> SqliteStore::end_bulk_load() const {
  return write([](Connection& c) { return finish_bulk_load(c); });
}

}  // namespace tavo_core::store::sqlite
