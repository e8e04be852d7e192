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
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/migrations.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_core::store::sqlite {
namespace {

namespace fs = std::filesystem;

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

// The title rows of every item, filled by the writer itself. The full-text tables collect new
// terms in memory and write them out as a segment whenever that memory reaches its limit (1 MiB by
// default); with the default, a million titles make hundreds of small segments that are merged
// over and over. A large limit for the fill writes a few big ones. The limit is a setting of the
// table, saved in the database, so it is put back in the same transaction.
std::expected<void, StoreError> fill_titles(Connection& writer) {
  TAVO_TRY(
      writer.exec(fmt::format("INSERT INTO item_title_fts(item_title_fts, rank) VALUES ('hashsize', {0});"
                              "INSERT INTO item_title_bi(item_title_bi, rank) VALUES ('hashsize', {0});",
                              kFillHashBytes)));
  TAVO_TRY(
      writer.exec("INSERT INTO item_title_fts(rowid, title, squashed)\n"
                  "SELECT id, title, tavo_squash(title) FROM item\n"
                  "WHERE id NOT IN (SELECT rowid FROM item_title_fts);"
                  "INSERT INTO item_title_bi(rowid, t)\n"
                  "SELECT id, tavo_cjk_bigrams(title) FROM item\n"
                  "WHERE id NOT IN (SELECT rowid FROM item_title_bi);"));
  return writer.exec(
      fmt::format("INSERT INTO item_title_fts(item_title_fts, rank) VALUES ('hashsize', {0});"
                  "INSERT INTO item_title_bi(item_title_bi, rank) VALUES ('hashsize', {0});",
                  kDefaultHashBytes));
}

// A read-only URI for a database file: its path as a percent-encoded file URL, so no character of
// the path can add a parameter.
std::expected<std::string, StoreError> read_only_uri(const fs::path& path) {
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  if (ec) return std::unexpected(StoreError::io(ec, path.string()));
  return model::file_uri(full.native()) + "?mode=ro";
}

std::expected<void, StoreError> attach_read_only(Connection& conn, const fs::path& path,
                                                 std::string_view as) {
  auto st = TAVO_TRY(conn.prepare(fmt::format("ATTACH ?1 AS {}", as)));
  TAVO_TRY(st.bind(1, TAVO_TRY(read_only_uri(path))));
  TAVO_TRY(st.run());
  return {};
}

// The file-name tables of a large first import are filled beside the index builds: a helper
// thread per table fills a copy of it in a scratch database next to the store, reading the items
// through a read-only connection of its own, while the writer builds the indexes; the finished
// tables' rows are then copied in. The writer holds the write lock from before the helpers start
// and lets go of it only for the copy, holding the store's writer all along, so the helpers read
// exactly the items the writer has. A scratch file is created owner-only (it holds every file
// name), has the same name for each store, and is removed when the completion ends; one left by a
// crash is replaced by the next.
struct TitleTable {
  std::string_view name;
  std::string_view fill;  // from store.item into main.<name>
};
constexpr TitleTable kTitleTables[] = {
    {"item_title_fts",
     "INSERT INTO main.item_title_fts(rowid, title, squashed) SELECT id, title, tavo_squash(title) FROM "
     "store.item"},
    {"item_title_bi",
     "INSERT INTO main.item_title_bi(rowid, t) SELECT id, tavo_cjk_bigrams(title) FROM store.item"},
};
// What the full-text module stores of a table without content: its segments, their term index and
// each row's sizes and origin. Each table's settings row stays the store's own.
constexpr std::string_view kTitleShadows[] = {"data", "idx", "docsize"};

struct SideFill {
  struct Part {
    const TitleTable* table = nullptr;
    fs::path scratch;  // empty unless created here
    std::expected<void, StoreError> outcome;
    std::thread thread;
  };
  std::vector<Part> parts;

  SideFill() = default;
  SideFill(const SideFill&) = delete;
  SideFill& operator=(const SideFill&) = delete;
  ~SideFill() {
    (void)wait();
    for (const Part& part : parts) {
      std::error_code ec;
      if (!part.scratch.empty()) fs::remove(part.scratch, ec);
    }
  }
  std::expected<void, StoreError> wait() {
    std::expected<void, StoreError> first;
    for (Part& part : parts) {
      if (part.thread.joinable()) part.thread.join();
      if (first && !part.outcome) first = part.outcome;
    }
    return first;
  }
};

// Runs on a helper thread: the scratch database gets the table as the store defines it, filled
// in one transaction from one snapshot of the store's items.
std::expected<void, StoreError> fill_title_aside(const fs::path& store, const fs::path& scratch,
                                                 const TitleTable& table, const std::string& definition,
                                                 std::int64_t page_size) {
  auto c = TAVO_TRY(Connection::open(scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  // Nothing in the file outlives the completion: no journal and no syncs. Each setting names the
  // scratch database: without a name, some would also apply to the store once it is attached.
  TAVO_TRY(c.exec(
      fmt::format("PRAGMA main.page_size = {}; PRAGMA main.journal_mode = OFF; PRAGMA main.synchronous = OFF;"
                  "PRAGMA main.cache_size = -16384; PRAGMA busy_timeout = 5000;",
                  page_size)));
  TAVO_TRY(attach_read_only(c, store, "store"));
  TAVO_TRY(c.exec("BEGIN;"));
  TAVO_TRY(c.exec(definition));
  TAVO_TRY(c.exec(fmt::format("INSERT INTO main.{0}({0}, rank) VALUES ('hashsize', {1}); {2}; COMMIT;",
                              table.name, kFillHashBytes, table.fill)));
  return {};
}

fs::path scratch_path(const fs::path& store, const TitleTable& table) {
  fs::path scratch = store;
  scratch += fmt::format("-{}", table.name);
  return scratch;
}

// Scratch files a crash left behind where no helper starts now: regular files only.
void remove_scratch_leftovers(const fs::path& store) {
  for (const TitleTable& table : kTitleTables) {
    const fs::path scratch = scratch_path(store, table);
    std::error_code ec;
    if (fs::symlink_status(scratch, ec).type() == fs::file_type::regular) fs::remove(scratch, ec);
  }
}

// Starts the helpers when they apply: a store in a file, both title tables empty, at least
// `min_items` items. Anything that keeps one from starting leaves the fill to the writer.
std::unique_ptr<SideFill> start_side_fill(Connection& writer, const fs::path& store, std::int64_t min_items) {
  auto eligible = [&]() -> std::expected<bool, StoreError> {
    for (const TitleTable& table : kTitleTables) {
      auto any = TAVO_TRY(
          writer.query_optional<std::int64_t>(fmt::format("SELECT 1 FROM {}_docsize LIMIT 1", table.name)));
      if (any) return false;
    }
    auto enough = TAVO_TRY(writer.query_optional<std::int64_t>("SELECT 1 FROM item LIMIT 1 OFFSET ?1",
                                                               std::max<std::int64_t>(min_items - 1, 0)));
    return enough.has_value();
  }();
  if (!eligible || !*eligible) return nullptr;
  const auto warn = [](std::string_view reason) {
    tavo_platform::log::warn(kTarget, "批量导入：标题索引改由写入线程填充",
                             {{"reason", std::string(reason)}});
    return nullptr;
  };
  auto page_size = writer.query_value<std::int64_t>("PRAGMA page_size");
  if (!page_size) return warn(page_size.error().message());

  auto side = std::make_unique<SideFill>();
  side->parts.reserve(std::size(kTitleTables));
  for (const TitleTable& table : kTitleTables) {
    auto sql = writer.query_optional<std::string>(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", table.name);
    if (!sql || !*sql) return warn(sql ? "no definition" : sql.error().message());
    fs::path scratch = scratch_path(store, table);
    std::error_code ec;
    fs::remove(scratch, ec);
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return warn(scratch.string() + ": " + std::strerror(errno));  // not ours: left alone
    ::close(fd);
    SideFill::Part& part = side->parts.emplace_back();
    part.table = &table;
    part.scratch = std::move(scratch);
    try {
      part.thread = std::thread([&part, store, definition = **sql + ";", pages = *page_size] {
        part.outcome = fill_title_aside(store, part.scratch, *part.table, definition, pages);
      });
    } catch (const std::system_error& e) {
      return warn(e.what());
    }
  }
  return side;
}

// Copies the helpers' finished tables over the store's empty ones in one transaction of a
// connection of its own, between two transactions of the writer. Through the writer, the copy
// would stay unseen by the writer's own full-text tables: they reload what they keep of their
// index only after another connection's commit. A copy that fails is undone whole.
std::expected<void, StoreError> copy_side_fill(const fs::path& store, const SideFill& side) {
  auto c = TAVO_TRY(Connection::open(store, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  // The writer's log copier copies the pages later, as after any commit of the writer.
  TAVO_TRY(c.exec("PRAGMA busy_timeout = 5000; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;"));
  std::string copy;
  for (std::size_t i = 0; i < side.parts.size(); ++i) {
    const std::string schema = fmt::format("title_build{}", i);
    TAVO_TRY(attach_read_only(c, side.parts[i].scratch, schema));
    for (std::string_view shadow : kTitleShadows) {
      copy += fmt::format("DELETE FROM main.{0}_{1}; INSERT INTO main.{0}_{1} SELECT * FROM {2}.{0}_{1};",
                          side.parts[i].table->name, shadow, schema);
    }
  }
  return c.immediate_transaction([&](Connection& conn) { return conn.exec(copy); });
}

}  // namespace

std::expected<void, StoreError> finish_bulk_load(Connection& writer, std::int64_t side_fill_min_items) {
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
  // Title rows first, then the triggers: every item gets its rows exactly once. The title rows
  // (about half of what the completion writes) are committed before the indexes are built, and
  // each index once it is built, so that the log copier copies them meanwhile instead of the last
  // commit copying everything on this thread. When the helper fills them instead, they are copied
  // in after the indexes. A completion that stops after one of these commits keeps the marker,
  // and the next one goes on from there: title rows are only added where missing, and an index or
  // trigger that exists already is left as it is. The triggers come last, with the marker's
  // removal.
  const char* db_file = sqlite3_db_filename(writer.handle(), "main");
  const fs::path store_file = db_file != nullptr ? db_file : "";
  std::unique_ptr<SideFill> side =
      store_file.empty() ? nullptr : start_side_fill(writer, store_file, side_fill_min_items);
  if (!side) {
    if (!store_file.empty()) remove_scratch_leftovers(store_file);
    TAVO_TRY(fill_titles(writer));
    TAVO_TRY(commit_step(writer));
  }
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
  // Indexes first (the list is ordered by type), then the title rows if the helper fills them,
  // then the triggers.
  const auto build = [&](const SavedObject& o) -> std::expected<void, StoreError> {
    auto present = TAVO_TRY(writer.query_optional<std::int64_t>(
        "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2", o.type, o.name));
    if (present) return {};
    TAVO_TRY(run_one(writer, o.sql));
    if (o.type == "index") TAVO_TRY(commit_step(writer));
    return {};
  };
  for (const SavedObject& o : statements) {
    if (o.type != "index") continue;
    if (auto done = build(o); !done) {
      (void)restore();
      return done;
    }
  }
  TAVO_TRY(restore());
  if (side) {
    auto built = side->wait();
    TAVO_TRY(writer.exec("COMMIT;"));
    auto copied = built ? copy_side_fill(store_file, *side) : built;
    TAVO_TRY(writer.exec("BEGIN IMMEDIATE;"));
    side.reset();
    if (!copied) {
      tavo_platform::log::warn(kTarget, "批量导入：标题索引改由写入线程填充",
                               {{"reason", copied.error().message()}});
      TAVO_TRY(fill_titles(writer));
    }
    TAVO_TRY(commit_step(writer));
  }
  for (const SavedObject& o : statements) {
    if (o.type != "index") TAVO_TRY(build(o));
  }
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
