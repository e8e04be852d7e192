// Owning wrappers around an SQLite connection and its prepared statements.
//
// A `Connection` is used by one thread at a time (connections are opened without SQLite's own
// mutex); the store hands the writer out under its mutex and each reader while it is borrowed.
// Every connection keeps a cache of up to 16 idle prepared statements, keyed by their SQL text:
//
//   * `cached(sql)` is for the fixed statements of the store. It takes the statement out of the
//     cache (or prepares it), and when the returned `Statement` goes away the statement is reset,
//     its bindings are cleared and it goes back to the front of the cache; the least recently
//     used one is finalised when more than 16 are idle. Using the same text twice at once simply
//     prepares a second statement.
//   * `prepare(sql)` is for statements assembled per call (table names, LIMIT values): they are
//     finalised when the `Statement` goes away and never enter the cache.
//
// Values from callers are always bound as parameters (?1, ?2, …), never written into SQL text.
// A `Statement` must not outlive its `Connection`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavo_core/store/error.hpp"
#include "tavo_platform/expected.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavo_core::store::sqlite {

// How many idle prepared statements each connection keeps.
inline constexpr std::size_t kStatementCacheCapacity = 16;

// A blob parameter (text parameters bind as TEXT, these as BLOB).
struct Blob {
  std::span<const std::uint8_t> bytes;
};

// The store's error for a failure of the database library: its result code and message.
StoreError sqlite_error(int code, std::string message);
// The error of the last failed call on `db`, with the result code `code`.
StoreError sqlite_error(sqlite3* db, int code);

class StatementCache;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  std::expected<void, StoreError> bind(int index, std::int64_t value);
  std::expected<void, StoreError> bind(int index, double value);
  std::expected<void, StoreError> bind(int index, std::string_view text);
  std::expected<void, StoreError> bind(int index, Blob blob);
  std::expected<void, StoreError> bind(int index, std::nullopt_t);
  // Text bound without a copy: the caller keeps it alive and unchanged until the statement has
  // run and is bound again or cleared (clear_bindings).
  std::expected<void, StoreError> bind_unowned(int index, std::string_view text);
  void clear_bindings();
  std::expected<void, StoreError> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, StoreError> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  template <typename T>
  requires std::is_integral_v<T> std::expected<void, StoreError> bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <typename T>
  std::expected<void, StoreError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2, … in order.
  template <typename... Args>
  std::expected<void, StoreError> bind_all(const Args&... args) {
    std::expected<void, StoreError> result;
    int index = 0;
    [[maybe_unused]] const bool all_bound = ((result = bind(++index, args), result.has_value()) && ...);
    return result;
  }

  // Advances to the next row: true when a row is available, false when the statement is done.
  std::expected<bool, StoreError> step();
  // Steps until the statement is done, ignoring rows; returns the number of rows changed.
  std::expected<std::int64_t, StoreError> run();
  // Steps until the statement is done, calling `on_row(*this)` for every row. `on_row` returns
  // void, or std::expected<void, StoreError> whose error ends the walk and is returned.
  template <typename OnRow>
  std::expected<void, StoreError> each_row(OnRow&& on_row);
  // Every remaining row read by `read_row(*this)`, which returns a T or std::expected<T,
  // StoreError> (its error ends the walk and is returned), in the order SQLite yields them.
  template <typename T, typename ReadRow>
  std::expected<std::vector<T>, StoreError> collect(ReadRow&& read_row);
  // Back to before the first step; bindings stay.
  void reset();

  // Columns are numbered from 0 and valid until the next step or reset.
  int column_count() const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string_view text_view(int col) const;
  std::string text(int col) const { return std::string(text_view(col)); }
  std::span<const std::uint8_t> blob(int col) const;

  // A column as T: std::int64_t (and other integers), bool, double, std::string,
  // std::vector<std::uint8_t>, or std::optional of one of them (NULL gives nullopt).
  template <typename T>
  T get(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  friend class StatementCache;
  Statement(sqlite3_stmt* stmt, StatementCache* home, std::string key);

  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* home_ = nullptr;  // set for cached statements: they go back there
  std::string key_;                 // the cache key (SQL text) of a cached statement
};

template <typename OnRow>
std::expected<void, StoreError> Statement::each_row(OnRow&& on_row) {
  while (TAVO_TRY(step())) {
    if constexpr (std::is_void_v<std::invoke_result_t<OnRow&, Statement&>>) {
      on_row(*this);
    } else {
      TAVO_TRY(on_row(*this));
    }
  }
  return {};
}

template <typename T, typename ReadRow>
std::expected<std::vector<T>, StoreError> Statement::collect(ReadRow&& read_row) {
  std::vector<T> out;
  TAVO_TRY(each_row([&](Statement& st) -> std::expected<void, StoreError> {
    if constexpr (std::is_convertible_v<std::invoke_result_t<ReadRow&, Statement&>, T>) {
      out.push_back(read_row(st));
    } else {
      out.push_back(TAVO_TRY(read_row(st)));
    }
    return {};
  }));
  return out;
}

template <typename T>
T Statement::get(int col) const {
  if constexpr (std::is_same_v<T, bool>) {
    return int64(col) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(int64(col));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(real(col));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text(col);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    auto b = blob(col);
    return std::vector<std::uint8_t>(b.begin(), b.end());
  } else {
    using V = typename T::value_type;  // std::optional<V>
    if (is_null(col)) return std::nullopt;
    return get<V>(col);
  }
}

class Connection {
 public:
  // Opens `path` with the given SQLITE_OPEN_* flags. A path with an interior NUL byte or a
  // failure of the library is a `Sqlite` error.
  static std::expected<Connection, StoreError> open(const std::filesystem::path& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements separated by semicolons (no parameters, no rows returned).
  std::expected<void, StoreError> exec(std::string_view batch);

  // A fixed statement from the cache (see the file comment). Exactly one statement.
  std::expected<Statement, StoreError> cached(std::string_view sql);
  // A statement assembled per call; finalised after use. Exactly one statement.
  std::expected<Statement, StoreError> prepare(std::string_view sql);

  // A cached statement with the arguments bound to ?1, ?2, … (see Statement::bind_all).
  template <typename... Args>
  std::expected<Statement, StoreError> cached_bound(std::string_view sql, const Args&... args) {
    Statement st = TAVO_TRY(cached(sql));
    TAVO_TRY(st.bind_all(args...));
    return st;
  }

  // Runs a cached statement with the arguments bound and returns the number of rows changed.
  template <typename... Args>
  std::expected<std::int64_t, StoreError> execute(std::string_view sql, const Args&... args) {
    return TAVO_TRY(cached_bound(sql, args...)).run();
  }

  // The first column of the first row of a cached query, or nullopt when there is no row.
  template <typename T, typename... Args>
  std::expected<std::optional<T>, StoreError> query_optional(std::string_view sql, const Args&... args) {
    Statement st = TAVO_TRY(cached_bound(sql, args...));
    if (!TAVO_TRY(st.step())) return std::optional<T>{};
    return std::optional<T>{st.get<T>(0)};
  }

  // As query_optional, but a query without rows is an error.
  template <typename T, typename... Args>
  std::expected<T, StoreError> query_value(std::string_view sql, const Args&... args) {
    std::optional<T> v = TAVO_TRY(query_optional<T>(sql, args...));
    if (!v) return std::unexpected(sqlite_error(/*SQLITE_DONE*/ 101, "query returned no rows"));
    return std::move(*v);
  }

  // The first column of every row of a cached query, as T (see Statement::get).
  template <typename T, typename... Args>
  std::expected<std::vector<T>, StoreError> query_list(std::string_view sql, const Args&... args) {
    Statement st = TAVO_TRY(cached_bound(sql, args...));
    return st.collect<T>([](const Statement& row) { return row.get<T>(0); });
  }

  // Runs `op(*this)` (which returns std::expected<T, StoreError>) between "BEGIN IMMEDIATE" and
  // "COMMIT". When `op` fails, throws, or the COMMIT fails, the transaction is rolled back (if
  // SQLite has not already ended it) and the first error is returned (or the exception
  // rethrown): nothing of the operation remains.
  template <typename Op>
  auto immediate_transaction(Op&& op) -> std::invoke_result_t<Op&, Connection&> {
    return transaction("BEGIN IMMEDIATE", std::forward<Op>(op));
  }
  // The same between "BEGIN" and "COMMIT": a read sees one snapshot of the database from its
  // first statement to its last.
  template <typename Op>
  auto read_transaction(Op&& op) -> std::invoke_result_t<Op&, Connection&> {
    return transaction("BEGIN", std::forward<Op>(op));
  }

  // True while an explicit transaction is open.
  bool in_transaction() const;
  // Ends an open transaction with ROLLBACK; does nothing otherwise. Errors are ignored.
  void rollback_if_open();

  // How many idle statements the cache holds, and how many statements (idle, in use or not
  // cached) are currently prepared on this connection.
  std::size_t cached_statement_count() const;
  std::size_t prepared_statement_count() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  std::expected<Statement, StoreError> prepare_one(std::string_view sql, StatementCache* home);
  template <typename Op>
  auto transaction(std::string_view begin, Op&& op) -> std::invoke_result_t<Op&, Connection&>;

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;  // on the heap: cached statements point at it
};

template <typename Op>
auto Connection::transaction(std::string_view begin, Op&& op) -> std::invoke_result_t<Op&, Connection&> {
  using Result = std::invoke_result_t<Op&, Connection&>;
  if (auto begun = exec(begin); !begun) return Result(std::unexpect, std::move(begun.error()));
  std::optional<Result> result;
  try {
    result.emplace(op(*this));
  } catch (...) {
    rollback_if_open();
    throw;
  }
  if (!result->has_value()) {
    rollback_if_open();
    return std::move(*result);
  }
  if (auto committed = exec("COMMIT"); !committed) {
    rollback_if_open();
    return Result(std::unexpect, std::move(committed.error()));
  }
  return std::move(*result);
}

}  // namespace tavo_core::store::sqlite
