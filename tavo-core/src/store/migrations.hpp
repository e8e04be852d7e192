// The schema of the index database and its numbered migrations.
//
// The schema version is the text under the key "schema_version" in table `meta`; a database
// without that table or key is at version 0. Opening the store applies every migration above the
// stored version, oldest first, each in its own immediate transaction, on the writer connection
// before anything else touches the tables. Migrations only ever move forward. A database written
// by a newer program (version above `kSupportedVersion`) is refused without being changed.
//
// The per-model vector tables are not part of the migrations; see sqlite/vector_tables.hpp (beside this
// file).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "tavo_core/store/error.hpp"

namespace tavo_core::store::sqlite {
class Connection;
}

namespace tavo_core::store::migrations {

// The highest schema version this program knows.
inline constexpr std::uint32_t kSupportedVersion = 11;

// One step of the schema: its version, its name (as logged) and its SQL, a batch of statements.
struct Migration {
  std::uint32_t version;
  std::string_view name;
  std::string_view sql;
};

// Every migration, in ascending version (1 to kSupportedVersion).
std::span<const Migration> all();

// The stored schema version: 0 without a `meta` table, without the key, or when the text is not
// an unsigned 32-bit decimal (an optional leading "+" and digits, nothing else).
std::expected<std::uint32_t, StoreError> current_version(sqlite::Connection& conn);

// Brings the database up to `kSupportedVersion` and returns the version reached. Each migration
// re-reads the version inside its transaction and is skipped when another connection applied it
// meanwhile. A failing migration is rolled back and its error returned; those before it stay.
// A version above the supported one fails with `SchemaTooNew` and changes nothing.
std::expected<std::uint32_t, StoreError> apply(sqlite::Connection& conn);

// As `apply`, but stops after migration `target` (at most kSupportedVersion). For building
// databases of an older version, as older programs left them.
std::expected<std::uint32_t, StoreError> apply_up_to(sqlite::Connection& conn, std::uint32_t target);

}  // namespace tavo_core::store::migrations
