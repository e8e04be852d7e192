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
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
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
// fsyncs): SQLite's 1000 during normal work, 64 MiB of pages while a bulk load writes. While it
// writes, the log also keeps its length when it starts again: cut back to its usual limit each
// time, it would have the file system allocate and zero the same pages over and over (a fifth
// of the writer's time in the walk).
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
  std::string_view fill;    // from store.item into main.<name>
  std::string_view insert;  // one row: ?1 its id, ?2 its title
};
constexpr TitleTable kTitleTables[] = {
    {"item_title_fts",
     "INSERT INTO main.item_title_fts(rowid, title, squashed) SELECT id, title, tavo_squash(title) FROM "
     "store.item",
     "INSERT INTO main.item_title_fts(rowid, title, squashed) VALUES (?1, ?2, tavo_squash(?2))"},
    {"item_title_bi",
     "INSERT INTO main.item_title_bi(rowid, t) SELECT id, tavo_cjk_bigrams(title) FROM store.item",
     "INSERT INTO main.item_title_bi(rowid, t) VALUES (?1, tavo_cjk_bigrams(?2))"},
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
  std::atomic<std::size_t> finished{0};  // helpers whose outcome is set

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

// The scratch database, empty: nothing in the file outlives the completion, so no journal and no
// syncs. Each setting names the scratch database: without a name, some would also apply to the
// store once it is attached.
std::expected<Connection, StoreError> open_scratch(const fs::path& scratch, std::int64_t page_size) {
  auto c = TAVO_TRY(Connection::open(scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  TAVO_TRY(c.exec(
      fmt::format("PRAGMA main.page_size = {}; PRAGMA main.journal_mode = OFF; PRAGMA main.synchronous = OFF;"
                  "PRAGMA main.cache_size = -16384; PRAGMA busy_timeout = 5000;",
                  page_size)));
  return c;
}

// The table as the store defines it, filled in one transaction from one snapshot of the store's
// items.
std::expected<void, StoreError> fill_from_snapshot(Connection& c, const fs::path& store,
                                                   const TitleTable& table, const std::string& definition) {
  TAVO_TRY(attach_read_only(c, store, "store"));
  TAVO_TRY(c.exec("BEGIN;"));
  TAVO_TRY(c.exec(definition));
  TAVO_TRY(c.exec(fmt::format("INSERT INTO main.{0}({0}, rank) VALUES ('hashsize', {1}); {2}; COMMIT;",
                              table.name, kFillHashBytes, table.fill)));
  return {};
}

// Runs on a helper thread while the writer builds the indexes.
std::expected<void, StoreError> fill_title_aside(const fs::path& store, const fs::path& scratch,
                                                 const TitleTable& table, const std::string& definition,
                                                 std::int64_t page_size) {
  auto c = TAVO_TRY(open_scratch(scratch, page_size));
  return fill_from_snapshot(c, store, table, definition);
}

// The title tables of a first import can also be filled while the import is still writing items:
// from the start of the bulk load, a helper per table follows the items as they are committed,
// reading them in id order through a read-only connection of its own, and adds their rows to its
// scratch table in one long transaction. When the completion starts, the writer holds the store
// and nothing changes items any more: the helper reads what is left, then checks that the items
// it took still stand as it read them (one pass over (id, title) of every item, summed with a
// hash keyed afresh for each load). Items deleted, renamed or given an old id meanwhile show as
// a difference, and the helper then fills its table again from that last snapshot, as the fill
// beside the index builds does. Either way the table matches the items when the index builds end.
constexpr int kFollowRows = 65536;
constexpr auto kFollowPause = std::chrono::milliseconds(20);

struct TitleFollow {
  SideFill fill;
  std::mutex mutex;
  std::condition_variable changed;
  bool finishing = false;  // under mutex: the writer holds the store; read what is left
  bool stopping = false;   // under mutex: give up
  std::array<std::atomic<std::int64_t>, std::size(kTitleTables)> taken{};  // rows added, per table

  TitleFollow() = default;
  TitleFollow(const TitleFollow&) = delete;
  TitleFollow& operator=(const TitleFollow&) = delete;
  ~TitleFollow() {
    tell([&] { stopping = true; });
    (void)fill.wait();  // the helpers use the members above
  }
  template <typename Change>
  void tell(Change change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
  void finish() {
    tell([&] { finishing = true; });
  }
};

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// One item's share of the sum a follower checks its rows with.
std::uint64_t row_hash(std::uint64_t key, std::int64_t id, std::string_view title) {
  std::uint64_t h = mix64(key ^ static_cast<std::uint64_t>(id));
  std::size_t i = 0;
  for (; i + 8 <= title.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, title.data() + i, 8);
    h = mix64(h ^ word);
  }
  std::uint64_t tail = title.size();
  for (std::size_t k = 0; i + k < title.size(); ++k) {
    tail = (tail << 8) | static_cast<unsigned char>(title[i + k]);
  }
  return mix64(h ^ mix64(tail + key));
}

struct RowSum {
  std::uint64_t sum = 0;
  std::int64_t rows = 0;
  bool operator==(const RowSum&) const = default;
};

std::uint64_t fresh_key() {
  try {
    std::random_device entropy;
    return (std::uint64_t{entropy()} << 32) ^ entropy();
  } catch (const std::exception&) {
    return mix64(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  }
}

// Follows the items into the scratch table until the completion has it read what is left; true
// when its rows match the items as they stand then (and are committed), false when items changed
// behind it.
std::expected<bool, StoreError> follow_rows(const fs::path& store, SideFill::Part& part,
                                            const std::string& definition, std::int64_t page_size,
                                            TitleFollow& follow, std::atomic<std::int64_t>& progress) {
  const TitleTable& table = *part.table;
  auto out = TAVO_TRY(open_scratch(part.scratch, page_size));
  TAVO_TRY(out.exec("BEGIN;"));
  TAVO_TRY(out.exec(definition));
  TAVO_TRY(out.exec(
      fmt::format("INSERT INTO main.{0}({0}, rank) VALUES ('hashsize', {1});", table.name, kFillHashBytes)));
  std::optional<Statement> insert = TAVO_TRY(out.prepare(table.insert));

  auto src = TAVO_TRY(Connection::open(TAVO_TRY(read_only_uri(store)),
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  TAVO_TRY(src.exec("PRAGMA busy_timeout = 5000; PRAGMA cache_size = -2048; PRAGMA mmap_size = 0;"));
  auto next = TAVO_TRY(
      src.prepare(fmt::format("SELECT id, title FROM item WHERE id > ?1 ORDER BY id LIMIT {}", kFollowRows)));

  const std::uint64_t key = fresh_key();
  RowSum taken;
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  // Adds the rows of the next items in id order, each batch from the snapshot of its own read.
  const auto read_batch = [&]() -> std::expected<int, StoreError> {
    TAVO_TRY(next.bind(1, last));
    int n = 0;
    for (;;) {
      if (!TAVO_TRY(next.step())) break;
      const std::int64_t id = next.int64(0);
      const std::string_view title = next.text_view(1);
      TAVO_TRY(insert->bind(1, id));
      TAVO_TRY(insert->bind_unowned(2, title));
      auto added = insert->run();
      insert->clear_bindings();
      if (!added) {
        next.reset();
        return std::unexpected(added.error());
      }
      taken.sum += row_hash(key, id, title);
      ++taken.rows;
      progress.store(taken.rows, std::memory_order_relaxed);
      last = id;
      ++n;
    }
    next.reset();
    return n;
  };
  bool last_round = false;
  for (;;) {
    const int n = TAVO_TRY(read_batch());
    if (n == kFollowRows) continue;
    if (last_round) break;
    std::unique_lock lock(follow.mutex);
    if (follow.stopping)
      return std::unexpected(StoreError::sqlite(SQLITE_INTERRUPT, "bulk_load: title fill stopped"));
    if (follow.finishing) {
      last_round = true;
      continue;
    }
    follow.changed.wait_for(lock, kFollowPause);
  }

  RowSum standing;
  {
    auto all = TAVO_TRY(src.prepare("SELECT id, title FROM item"));
    TAVO_TRY(all.each_row([&](const Statement& row) {
      standing.sum += row_hash(key, row.int64(0), row.text_view(1));
      ++standing.rows;
    }));
  }
  if (standing != taken) return false;
  TAVO_TRY(out.exec("COMMIT;"));
  return true;
}

std::expected<void, StoreError> follow_title(const fs::path& store, SideFill::Part& part,
                                             const std::string& definition, std::int64_t page_size,
                                             TitleFollow& follow, std::atomic<std::int64_t>& progress) {
  const bool matched = TAVO_TRY(follow_rows(store, part, definition, page_size, follow, progress));
  if (matched) return {};
  // The scratch file runs without a journal, so what it holds is dropped by emptying the file.
  tavo_platform::log::info(kTarget, "批量导入：标题索引随条目变动重新填充",
                           {{"table", std::string(part.table->name)}});
  std::error_code ec;
  fs::resize_file(part.scratch, 0, ec);
  if (ec) return std::unexpected(StoreError::io(ec, part.scratch.string()));
  return fill_title_aside(store, part.scratch, *part.table, definition, page_size);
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

// Whether the helpers apply: both title tables empty, at least `min_items` items.
std::expected<bool, StoreError> side_fill_applies(Connection& writer, std::int64_t min_items) {
  for (const TitleTable& table : kTitleTables) {
    auto any = TAVO_TRY(
        writer.query_optional<std::int64_t>(fmt::format("SELECT 1 FROM {}_docsize LIMIT 1", table.name)));
    if (any) return false;
  }
  if (min_items <= 0) return true;
  auto enough =
      TAVO_TRY(writer.query_optional<std::int64_t>("SELECT 1 FROM item LIMIT 1 OFFSET ?1", min_items - 1));
  return enough.has_value();
}

// What a helper runs: its part (table and scratch file), the store, the table's definition and
// the store's page size.
using HelperBody = std::function<std::expected<void, StoreError>(SideFill::Part&, const fs::path&,
                                                                 const std::string&, std::int64_t)>;

// Creates the scratch files and starts a helper per table in `side`. On failure the reason, and
// `side` is left to be destroyed (its helpers stop as their bodies allow).
std::optional<std::string> launch_helpers(Connection& writer, const fs::path& store, SideFill& side,
                                          const HelperBody& body) {
  auto page_size = writer.query_value<std::int64_t>("PRAGMA page_size");
  if (!page_size) return page_size.error().message();
  side.parts.reserve(std::size(kTitleTables));
  for (const TitleTable& table : kTitleTables) {
    auto sql = writer.query_optional<std::string>(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", table.name);
    if (!sql || !*sql) return sql ? "no definition" : sql.error().message();
    fs::path scratch = scratch_path(store, table);
    std::error_code ec;
    fs::remove(scratch, ec);
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return scratch.string() + ": " + std::strerror(errno);  // not ours: left alone
    ::close(fd);
    SideFill::Part& part = side.parts.emplace_back();
    part.table = &table;
    part.scratch = std::move(scratch);
    try {
      part.thread = std::thread([&part, &side, body, store, definition = **sql + ";", pages = *page_size] {
        part.outcome = body(part, store, definition, pages);
        side.finished.fetch_add(1, std::memory_order_release);
      });
    } catch (const std::system_error& e) {
      return std::string(e.what());
    }
  }
  return std::nullopt;
}

void warn_writer_fills(std::string_view reason) {
  tavo_platform::log::warn(kTarget, "批量导入：标题索引改由写入线程填充", {{"reason", std::string(reason)}});
}

const HelperBody kFillAside = [](SideFill::Part& part, const fs::path& store, const std::string& definition,
                                 std::int64_t pages) {
  return fill_title_aside(store, part.scratch, *part.table, definition, pages);
};

// Starts the helpers beside the index builds when they apply: a store in a file, both title
// tables empty, at least `min_items` items. Anything that keeps one from starting leaves the
// fill to the writer.
std::unique_ptr<SideFill> start_side_fill(Connection& writer, const fs::path& store, std::int64_t min_items) {
  auto applies = side_fill_applies(writer, min_items);
  if (!applies || !*applies) return nullptr;
  auto side = std::make_unique<SideFill>();
  if (auto failed = launch_helpers(writer, store, *side, kFillAside)) {
    warn_writer_fills(*failed);
    return nullptr;
  }
  return side;
}

// The followers of a bulk load travel with the writer's connection, from begin_bulk_load to the
// completion; closing the connection stops them and removes their files.
constexpr char kFollowKey[] = "tavo_title_follow";

struct FollowHolder {
  std::unique_ptr<TitleFollow> follow;
};

void drop_holder(void* p) {
  delete static_cast<FollowHolder*>(p);
}

std::unique_ptr<TitleFollow> take_follow(Connection& writer) {
  auto* holder = static_cast<FollowHolder*>(sqlite3_get_clientdata(writer.handle(), kFollowKey));
  if (holder == nullptr) return nullptr;
  std::unique_ptr<TitleFollow> follow = std::move(holder->follow);
  sqlite3_set_clientdata(writer.handle(), kFollowKey, nullptr, nullptr);
  return follow;
}

// Starts the followers of a bulk load on a store in a file whose title tables are empty. Nothing
// starts when they do not apply or cannot start; the completion then fills the tables as before.
void start_follow(Connection& writer) {
  if (sqlite3_get_clientdata(writer.handle(), kFollowKey) != nullptr) return;
  const char* db_file = sqlite3_db_filename(writer.handle(), "main");
  if (db_file == nullptr || *db_file == '\0') return;
  auto applies = side_fill_applies(writer, 0);
  if (!applies || !*applies) return;
  auto follow = std::make_unique<TitleFollow>();
  TitleFollow& f = *follow;
  const HelperBody body = [&f](SideFill::Part& part, const fs::path& store, const std::string& definition,
                               std::int64_t pages) {
    return follow_title(store, part, definition, pages, f, f.taken[part.table - kTitleTables]);
  };
  if (auto failed = launch_helpers(writer, db_file, follow->fill, body)) {
    tavo_platform::log::info(kTarget, "批量导入：标题索引改在导入结束时填充", {{"reason", *failed}});
    return;
  }
  auto* holder = new FollowHolder{std::move(follow)};
  if (sqlite3_set_clientdata(writer.handle(), kFollowKey, holder, &drop_holder) != SQLITE_OK)
    drop_holder(holder);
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
  // commit copying everything on this thread. When helpers fill them instead, they are copied in
  // after the first index built once the helpers are done, or after the last. A completion that
  // stops after one of these commits keeps the marker, and the next one goes on from there: title
  // rows are only added where missing, and an index or trigger that exists already is left as it
  // is. The triggers come last, with the marker's removal.
  const char* db_file = sqlite3_db_filename(writer.handle(), "main");
  const fs::path store_file = db_file != nullptr ? db_file : "";
  // Helpers that followed the import, or else helpers that fill the tables beside the index
  // builds, or else the writer itself.
  std::unique_ptr<TitleFollow> follow = take_follow(writer);
  std::unique_ptr<SideFill> side;
  if (follow) {
    follow->finish();
  } else if (!store_file.empty()) {
    side = start_side_fill(writer, store_file, side_fill_min_items);
  }
  SideFill* helpers = follow ? &follow->fill : side.get();
  if (helpers == nullptr) {
    if (!store_file.empty()) remove_scratch_leftovers(store_file);
    TAVO_TRY(fill_titles(writer));
    TAVO_TRY(commit_step(writer));
  }
  // The helpers' tables are copied in once they are done, also when a step below fails: the next
  // completion then has them already.
  const auto copy_titles = [&]() -> std::expected<void, StoreError> {
    if (helpers == nullptr) return {};
    auto built = helpers->wait();
    TAVO_TRY(writer.exec("COMMIT;"));
    auto copied = built ? copy_side_fill(store_file, *helpers) : built;
    TAVO_TRY(writer.exec("BEGIN IMMEDIATE;"));
    follow.reset();
    side.reset();
    helpers = nullptr;
    if (!copied) {
      warn_writer_fills(copied.error().message());
      TAVO_TRY(fill_titles(writer));
    }
    return commit_step(writer);
  };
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
  // Indexes first (the list is ordered by type), with the title rows of the helpers in between or
  // after them, then the triggers.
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
      (void)copy_titles();
      return done;
    }
    // Copied in as soon as the helpers are done: the log copier then copies their pages into the
    // database while the remaining indexes are built, instead of the store's closing doing it.
    if (helpers != nullptr && helpers->finished.load(std::memory_order_acquire) == helpers->parts.size()) {
      if (auto copied = copy_titles(); !copied) {
        (void)restore();
        return copied;
      }
    }
  }
  TAVO_TRY(restore());
  TAVO_TRY(copy_titles());
  for (const SavedObject& o : statements) {
    if (o.type != "index") TAVO_TRY(build(o));
  }
  TAVO_TRY(writer.exec(fmt::format("PRAGMA wal_autocheckpoint = {}; PRAGMA journal_size_limit = {};",
                                   kDefaultCheckpointPages, detail::kLogSizeLimit)));
  TAVO_TRY(writer.execute("DELETE FROM meta WHERE key = ?1", kBulkLoadKey));
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  tavo_platform::log::info(kTarget, "批量导入结束：索引已重建",
                           {{"elapsed", fmt::format("{:.1f}ms", elapsed.count())}});
  return {};
}

std::optional<std::int64_t> bulk_title_progress(Connection& writer) {
  auto* holder = static_cast<FollowHolder*>(sqlite3_get_clientdata(writer.handle(), kFollowKey));
  if (holder == nullptr || !holder->follow) return std::nullopt;
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  for (const auto& rows : holder->follow->taken)
    least = std::min(least, rows.load(std::memory_order_relaxed));
  return least;
}

std::expected<bool, StoreError> SqliteStore::begin_bulk_load() const {
  return write([](Connection& c) -> std::expected<bool, StoreError> {
    const auto long_log = [&] {
      return c.exec(fmt::format("PRAGMA wal_autocheckpoint = {}; PRAGMA journal_size_limit = -1;",
                                kBulkCheckpointPages));
    };
    auto marker = TAVO_TRY(c.query_optional<std::int64_t>("SELECT 1 FROM meta WHERE key = ?1", kBulkLoadKey));
    if (marker) {
      TAVO_TRY(long_log());
      start_follow(c);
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
    start_follow(c);
    return true;
  });
}

std::expected<void, StoreError> SqliteStore::end_bulk_load() const {
  return write([](Connection& c) { return finish_bulk_load(c); });
}

}  // namespace tavo_core::store::sqlite
