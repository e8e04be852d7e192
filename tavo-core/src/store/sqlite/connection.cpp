// Connection, statement and the per-connection statement cache.
//
// The cache is a short most-recently-used list (16 entries): a linear search over so few texts
// costs less than hashing them. A statement taken from it carries its key (the SQL text) while in
// use and gives it back with the statement, so a cache hit allocates nothing.
#include "tavo_core/store/sqlite/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <deque>

#include "store/sqlite/page_cache.hpp"
#include "store/sqlite/wal_writes.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {

class StatementCache {
 public:
  ~StatementCache() { clear(); }

  // The idle statement prepared from `sql`, removed from the cache, or nullptr.
  sqlite3_stmt* take(std::string_view sql, std::string& key_out) {
    auto it = std::find_if(idle_.begin(), idle_.end(), [&](const Entry& e) { return e.key == sql; });
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->stmt;
    key_out = std::move(it->key);
    idle_.erase(it);
    return stmt;
  }

  // A statement coming back from use: made ready for its next use and put at the front. When
  // the same text was in use twice at once, the second copy to come back is finalised, so the
  // cache never spends two places on one text.
  void give_back(sqlite3_stmt* stmt, std::string key) {
    if (std::any_of(idle_.begin(), idle_.end(), [&](const Entry& e) { return e.key == key; })) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    idle_.push_front(Entry{std::move(key), stmt});
    while (idle_.size() > kStatementCacheCapacity) {
      sqlite3_finalize(idle_.back().stmt);
      idle_.pop_back();
    }
  }

  void clear() {
    for (Entry& e : idle_) sqlite3_finalize(e.stmt);
    idle_.clear();
  }

  std::size_t size() const { return idle_.size(); }

 private:
  struct Entry {
    std::string key;
    sqlite3_stmt* stmt;
  };
  std::deque<Entry> idle_;
};

// ---- errors ----------------------------------------------------------------------------------

StoreError sqlite_error(int code, std::string message) {
  return StoreError::sqlite(code, std::move(message));
}

StoreError sqlite_error(sqlite3* db, int code) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return sqlite_error(code, msg != nullptr ? msg : sqlite3_errstr(code));
}

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(sqlite3_stmt* stmt, StatementCache* home, std::string key)
    : stmt_(stmt), home_(home), key_(std::move(key)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      key_(std::move(other.key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Statement dropped(std::move(*this));
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (home_ != nullptr) {
    home_->give_back(stmt_, std::move(key_));
  } else {
    sqlite3_finalize(stmt_);
  }
}

namespace {
std::expected<void, StoreError> bound(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(sqlite_error(sqlite3_db_handle(stmt), rc));
}
}  // namespace

std::expected<void, StoreError> Statement::bind(int index, std::int64_t value) {
  return bound(stmt_, sqlite3_bind_int64(stmt_, index, value));
}
std::expected<void, StoreError> Statement::bind(int index, double value) {
  return bound(stmt_, sqlite3_bind_double(stmt_, index, value));
}
std::expected<void, StoreError> Statement::bind(int index, std::string_view text) {
  return bound(stmt_,
               sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
std::expected<void, StoreError> Statement::bind_unowned(int index, std::string_view text) {
  return bound(stmt_,
               sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}
void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
}
std::expected<void, StoreError> Statement::bind(int index, Blob blob) {
  // A zero-length blob is still a blob, not NULL: bind_blob64 with a null pointer would bind NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = blob.bytes.empty() ? &kEmpty : blob.bytes.data();
  return bound(stmt_, sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_TRANSIENT));
}
std::expected<void, StoreError> Statement::bind(int index, std::nullopt_t) {
  return bound(stmt_, sqlite3_bind_null(stmt_, index));
}

std::expected<bool, StoreError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  StoreError err = sqlite_error(sqlite3_db_handle(stmt_), rc);
  // Leave the statement reusable; the error text was taken above.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

std::expected<std::int64_t, StoreError> Statement::run() {
  for (;;) {
    auto row = TAVO_TRY(step());
    if (!row) break;
  }
  const std::int64_t changes = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return changes;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}
int Statement::column_type(int col) const {
  return sqlite3_column_type(stmt_, col);
}
bool Statement::is_null(int col) const {
  return column_type(col) == SQLITE_NULL;
}
std::int64_t Statement::int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double Statement::real(int col) const {
  return sqlite3_column_double(stmt_, col);
}

std::string_view Statement::text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::span<const std::uint8_t> Statement::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

// ---- Connection ------------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Connection dropped(std::move(*this));
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  if (cache_) cache_->clear();
  // close_v2: should a statement still be alive by mistake, the handle lingers until it is
  // finalised instead of the close failing and leaking the connection.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::expected<Connection, StoreError> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(sqlite_error(SQLITE_MISUSE, "path contains a NUL byte: " + path.string()));
  }
  install_page_cache();  // before the first connection initialises SQLite
  install_wal_writes();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    StoreError err = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

std::expected<void, StoreError> Connection::exec(std::string_view batch) {
  const std::string sql(batch);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return std::unexpected(sqlite_error(rc, std::move(text)));
}

namespace {
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}
}  // namespace

std::expected<Statement, StoreError> Connection::prepare_one(std::string_view sql, StatementCache* home) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    home != nullptr ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  if (stmt == nullptr)
    return std::unexpected(sqlite_error(SQLITE_MISUSE, "no SQL statement in: " + std::string(sql)));
  Statement out(stmt, home, home != nullptr ? std::string(sql) : std::string());
  // Anything after the first statement must be white space or comments.
  const std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (!blank(rest)) {
    sqlite3_stmt* more = nullptr;
    const int rc2 = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &more, nullptr);
    sqlite3_finalize(more);
    if (rc2 != SQLITE_OK || more != nullptr) {
      out.home_ = nullptr;  // never cache it
      return std::unexpected(
          sqlite_error(SQLITE_MISUSE, "more than one SQL statement in: " + std::string(sql)));
    }
  }
  return out;
}

std::expected<Statement, StoreError> Connection::cached(std::string_view sql) {
  std::string key;
  if (sqlite3_stmt* stmt = cache_->take(sql, key)) return Statement(stmt, cache_.get(), std::move(key));
  return prepare_one(sql, cache_.get());
}

std::expected<Statement, StoreError> Connection::prepare(std::string_view sql) {
  return prepare_one(sql, nullptr);
}

bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

void Connection::rollback_if_open() {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::size_t Connection::cached_statement_count() const {
  return cache_ ? cache_->size() : 0;
}

std::size_t Connection::prepared_statement_count() const {
  std::size_t n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite3_next_stmt(db_, s)) ++n;
  return n;
}

}  // namespace tavo_core::store::sqlite
