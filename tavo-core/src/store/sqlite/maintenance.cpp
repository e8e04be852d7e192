// Storage maintenance: the space report, full and incremental vacuum, WAL checkpoints.
//
// The idle-time maintenance decides when these run; they only do the work. All but count_kind
// run under `maintain`, which holds the writer without a transaction and switches temp_store to
// FILE meanwhile: a full VACUUM copies the whole database through temporary storage, and with the
// writer's usual temp_store = MEMORY that copy would sit in memory, as large as the file.
#include <fmt/format.h>

#include <limits>

#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {
namespace {

constexpr std::string_view kVacuumDue = "vacuum_due";

// Column 0 of the one row of a freshly prepared statement.
std::expected<std::int64_t, StoreError> single_int(Connection& c, std::string_view sql) {
  auto st = TAVO_TRY(c.prepare(sql));
  auto row = TAVO_TRY(st.step());
  if (!row) return std::unexpected(sqlite_error(101, fmt::format("{} returned no row", sql)));
  return st.int64(0);
}

// A TRUNCATE checkpoint; true when it completed (its busy flag is 0).
std::expected<bool, StoreError> checkpoint_truncate(Connection& c) {
  auto busy = TAVO_TRY(single_int(c, "PRAGMA wal_checkpoint(TRUNCATE)"));
  return busy == 0;
}

std::expected<void, StoreError> drop(std::expected<bool, StoreError> r) {
  TAVO_TRY(std::move(r));
  return {};
}

}  // namespace

std::expected<SpaceReport, StoreError> SqliteStore::space() const {
  return maintain([](Connection& c) -> std::expected<SpaceReport, StoreError> {
    SpaceReport r;
    std::int64_t* fields[] = {&r.page_size, &r.page_count, &r.freelist_count};
    const std::string_view pragmas[] = {"PRAGMA page_size", "PRAGMA page_count", "PRAGMA freelist_count"};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      auto v = TAVO_TRY(single_int(c, pragmas[i]));
      *fields[i] = v;
    }
    auto mode = TAVO_TRY(single_int(c, "PRAGMA auto_vacuum"));
    r.incremental = mode == 2;
    const auto due =
        TAVO_TRY(c.query_optional<std::int64_t>("SELECT 1 FROM meta WHERE key = ?1", kVacuumDue));
    r.vacuum_due = due.has_value();
    return r;
  });
}

std::expected<void, StoreError> SqliteStore::vacuum() const {
  return maintain([](Connection& c) -> std::expected<void, StoreError> {
    // Setting the mode first makes the rebuild carry it into a file created without it.
    if (auto done = c.exec("PRAGMA auto_vacuum = INCREMENTAL; VACUUM;"); !done) return done;
    TAVO_TRY(c.execute("DELETE FROM meta WHERE key = ?1", kVacuumDue));
    return drop(checkpoint_truncate(c));
  });
}

std::expected<void, StoreError> SqliteStore::incremental_vacuum(std::uint64_t pages) const {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::string sql = fmt::format("PRAGMA incremental_vacuum({})", pages > kMax ? kMax : pages);
  return maintain([&](Connection& c) -> std::expected<void, StoreError> {
    auto st = TAVO_TRY(c.prepare(sql));
    // The pragma frees pages while it is stepped and yields no rows.
    TAVO_TRY(st.run());
    return drop(checkpoint_truncate(c));
  });
}

std::expected<bool, StoreError> SqliteStore::wal_checkpoint_truncate() const {
  return maintain([](Connection& c) { return checkpoint_truncate(c); });
}

std::expected<std::int64_t, StoreError> SqliteStore::count_kind(std::string_view kind) const {
  return read([&](Connection& c) {
    return c.query_value<std::int64_t>("SELECT count(*) FROM item WHERE kind = ?1", kind);
  });
}

}  // namespace tavo_core::store::sqlite
