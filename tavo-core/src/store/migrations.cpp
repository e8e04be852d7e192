// Reading the schema version and applying the migrations (the SQL is in migrations_sql.cpp).
#include "store/migrations.hpp"

#include <sqlite3.h>

#include <charconv>
#include <string>

#include "tavo_core/store/sqlite/connection.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_core::store::migrations {

using sqlite::Connection;

namespace {

constexpr std::string_view kTarget = "tavo_core::store::migrations";

// An optional "+", then decimal digits only, at most 4294967295; anything else is 0.
std::uint32_t parse_version(std::string_view text) {
  // from_chars accepts no leading plus, so one is dropped here; "+7" reads as 7, while "++7" and a
  // lone "+" read as 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Without the end check, "7x" would pass as 7.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

// Looks for the meta table first, since selecting from a missing table is an SQL error, whereas a
// new database should read as version 0. A missing row is also 0, but a value not stored as text
// is an error.
std::expected<std::uint32_t, StoreError> current_version(Connection& conn) {
  auto has_meta = TAVO_TRY(conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='meta')"));
  if (!has_meta) return 0u;
  auto st = TAVO_TRY(conn.cached("SELECT value FROM meta WHERE key='schema_version'"));
  auto row = TAVO_TRY(st.step());
  if (!row) return 0u;
  if (st.column_type(0) != SQLITE_TEXT) {
    return std::unexpected(sqlite::sqlite_error(SQLITE_MISMATCH, "meta.schema_version is not text"));
  }
  return parse_version(st.text_view(0));
}

// Runs each migration above the stored version, up to the target, in its own transaction. A
// failure rolls back only the current step; earlier ones stay committed. A target at or below the
// stored version changes nothing and returns that version.
std::expected<std::uint32_t, StoreError> apply_up_to(Connection& conn, std::uint32_t target) {
  auto found = current_version(conn);
  if (!found) return found;
  const std::uint32_t v = *found;
  if (v > kSupportedVersion)
    return std::unexpected(StoreError(StoreError::SchemaTooNew{v, kSupportedVersion}));
  std::uint32_t reached = v;
  for (const Migration& m : all()) {
    if (m.version <= v || m.version > target) continue;
    // Taking the write lock up front means the version read again below cannot change before this
    // step ends.
    TAVO_TRY(conn.exec("BEGIN IMMEDIATE"));
    // The lambda gathers the early returns of TAVO_TRY, so a failure inside still reaches the
    // rollback below.
    auto step = [&]() -> std::expected<bool, StoreError> {
      // Another process may have applied this step since the version was read.
      auto now = TAVO_TRY(current_version(conn));
      if (now >= m.version) return false;
      TAVO_TRY(conn.exec(m.sql));
      // Written in the same transaction as the migration, so schema and version change together.
      // It follows the SQL because meta must exist by now, even on a new database.
      TAVO_TRY(
          conn.execute("INSERT INTO meta(key, value) VALUES ('schema_version', ?1) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       std::to_string(m.version)));
      return true;
    }();
    if (!step) {
      conn.rollback_if_open();
      return std::unexpected(std::move(step.error()));
    }
    if (!*step) {
      // Nothing was written, so the rollback just releases the lock; the step still counts as
      // reached.
      conn.rollback_if_open();
    } else if (auto committed = conn.exec("COMMIT"); !committed) {
      conn.rollback_if_open();
      return std::unexpected(std::move(committed.error()));
    } else {
      tavo_platform::log::info(kTarget, "applied migration",
                               {{"version", std::to_string(m.version)}, {"name", std::string(m.name)}});
    }
    reached = m.version;
  }
  return reached;
}

std::expected<std::uint32_t, StoreError> apply(Connection& conn) {
  return apply_up_to(conn, kSupportedVersion);
}

}  // namespace tavo_core::store::migrations
