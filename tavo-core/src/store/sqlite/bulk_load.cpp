// Bulk load of the item table: a first import into an empty store runs without the item table's
// secondary indexes, title full-text triggers and state checks, and rebuilds them once at the end.
//
// The removed definitions are saved as JSON under the meta key "bulk_load" and read back at the
// end of the import or, after a crash, at the next opening. That saved text is SQL that will run
// on the writer, so it is trusted only as far as it can be checked: each statement must be exactly
// one CREATE [UNIQUE] INDEX or CREATE TRIGGER of the saved name on table item, in the main
// schema. The check prepares the statement with an authorizer that records what it would create;
// anything else fails the whole completion before any saved statement runs.
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/log.hpp"
#include "tavo_core/store/sqlite/store.hpp"

namespace tavo_core::store::sqlite {
namespace {

constexpr std::string_view kTarget = "tavo_core::store::sqlite";
constexpr std::string_view kBulkLoadKey = "bulk_load";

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
    return std::unexpected(StoreError::json("bulk_load: expected an array of [type, name, sql] string triples"));
  };
  if (doc.is_discarded() || !doc.is_array()) return bad();
  std::vector<SavedObject> out;
  for (const auto& e : doc) {
    if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string()) return bad();
    out.push_back({e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()});
  }
  return out;
}

// The words the statement starts with, upper-cased: "CREATE INDEX", "CREATE UNIQUE INDEX", …
bool starts_with_words(std::string_view sql, std::initializer_list<std::string_view> words) {
  std::size_t i = 0;
  for (std::string_view w : words) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.size() - i < w.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(sql[i + k])) != w[k]) return false;
    }
    i += w.size();
    if (i < sql.size() && !std::isspace(static_cast<unsigned char>(sql[i]))) return false;
  }
  return true;
}

struct CreateSeen {
  int action;
  std::string name, table, database;
};

int record_creates(void* user, int action, const char* a, const char* b, const char* db, const char*) {
  switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TRIGGER:
      static_cast<std::vector<CreateSeen>*>(user)->push_back({action, a ? a : "", b ? b : "", db ? db : ""});
      break;
    default:
      break;
  }
  return SQLITE_OK;
}

std::expected<void, StoreError> check_saved(Connection& conn, const SavedObject& o) {
  const auto refuse = [&] {
    return std::unexpected(StoreError::sqlite(
        SQLITE_CORRUPT, fmt::format("bulk_load: the saved statement of {} \"{}\" is not a CREATE {} of that name on "
                                    "table item; nothing was restored",
                                    o.type, o.name, o.type == "index" ? "INDEX" : "TRIGGER")));
  };
  int want = 0;
  if (o.type == "index" &&
      (starts_with_words(o.sql, {"CREATE", "INDEX"}) || starts_with_words(o.sql, {"CREATE", "UNIQUE", "INDEX"}))) {
    want = SQLITE_CREATE_INDEX;
  } else if (o.type == "trigger" && starts_with_words(o.sql, {"CREATE", "TRIGGER"})) {
    want = SQLITE_CREATE_TRIGGER;
  } else {
    return refuse();
  }
  std::vector<CreateSeen> seen;
  sqlite3_set_authorizer(conn.handle(), &record_creates, &seen);
  auto st = conn.prepare(o.sql);  // exactly one statement, or an error
  sqlite3_set_authorizer(conn.handle(), nullptr, nullptr);
  if (!st) return std::unexpected(std::move(st.error()));
  if (seen.size() != 1 || seen[0].action != want || seen[0].name != o.name || seen[0].table != "item" ||
      seen[0].database != "main") {
    return refuse();
  }
  return {};
}

std::expected<void, StoreError> run_one(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto ran = st->run();
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

}  // namespace

std::expected<void, StoreError> finish_bulk_load(Connection& writer) {
  auto saved_text = writer.query_optional<std::string>("SELECT value FROM meta WHERE key = ?1", kBulkLoadKey);
  if (!saved_text) return std::unexpected(std::move(saved_text.error()));
  if (!*saved_text) return {};
  auto saved = parse_saved(**saved_text);
  if (!saved) return std::unexpected(std::move(saved.error()));
  for (const SavedObject& o : *saved) {
    if (auto ok = check_saved(writer, o); !ok) return ok;
  }
  const auto start = std::chrono::steady_clock::now();
  // Title rows first, then the triggers: every item gets its rows exactly once.
  auto filled = writer.exec(
      "INSERT INTO item_title_fts(rowid, title, squashed)\n"
      "SELECT id, title, tavo_squash(title) FROM item\n"
      "WHERE id NOT IN (SELECT rowid FROM item_title_fts);"
      "INSERT INTO item_title_bi(rowid, t)\n"
      "SELECT id, tavo_cjk_bigrams(title) FROM item\n"
      "WHERE id NOT IN (SELECT rowid FROM item_title_bi);");
  if (!filled) return filled;
  for (const SavedObject& o : *saved) {
    if (auto ok = run_one(writer, o.sql); !ok) return ok;
  }
  auto removed = writer.execute("DELETE FROM meta WHERE key = ?1", kBulkLoadKey);
  if (!removed) return std::unexpected(std::move(removed.error()));
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  log::info(kTarget, "批量导入结束：索引已重建", {{"elapsed", fmt::format("{:.1f}ms", elapsed.count())}});
  return {};
}

std::expected<bool, StoreError> SqliteStore::begin_bulk_load() const {
  return write([](Connection& c) -> std::expected<bool, StoreError> {
    auto marker = c.query_optional<std::int64_t>("SELECT 1 FROM meta WHERE key = ?1", kBulkLoadKey);
    if (!marker) return std::unexpected(std::move(marker.error()));
    if (*marker) return true;
    auto any_item = c.query_optional<std::int64_t>("SELECT 1 FROM item LIMIT 1");
    if (!any_item) return std::unexpected(std::move(any_item.error()));
    if (*any_item) return false;

    std::vector<SavedObject> objects;
    auto st = c.cached(
        "SELECT type, name, sql FROM sqlite_master\n"
        "WHERE tbl_name = 'item' AND type IN ('index', 'trigger') AND sql IS NOT NULL\n"
        "ORDER BY type, name");
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      objects.push_back({st->text(0), st->text(1), st->text(2)});
    }
    st->reset();

    nlohmann::json list = nlohmann::json::array();
    for (const SavedObject& o : objects) list.push_back({o.type, o.name, o.sql});
    std::string text;
    try {
      text = list.dump();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(StoreError::json(e.what()));
    }
    auto saved = c.execute("INSERT INTO meta(key, value) VALUES (?1, ?2)", kBulkLoadKey, text);
    if (!saved) return std::unexpected(std::move(saved.error()));
    for (const SavedObject& o : objects) {
      std::string type = o.type;
      std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::toupper(ch); });
      if (auto ok = c.exec("DROP " + type + " " + quote_identifier(o.name) + ";"); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    log::info(kTarget, "首次批量导入：暂缓索引维护", {{"n", std::to_string(objects.size())}});
    return true;
  });
}

std::expected<void, StoreError> SqliteStore::end_bulk_load() const {
  return write([](Connection& c) { return finish_bulk_load(c); });
}

}  // namespace tavo_core::store::sqlite
