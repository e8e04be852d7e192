// The database file on disk, before and right after SQLite opens it.
//
// Files. Opening touches only regular files: the database path and its -wal and -shm are looked
// at with lstat and opened with O_NOFOLLOW | O_NONBLOCK, and a link, folder, FIFO or device at any
// of them is refused with an `Io` error before anything changes. Modes are tightened to 0600 with
// fchmod on those descriptors, never by path, so no link target's mode is ever changed. A file
// the owner may not both read and write (mode 000, 0400, …) is refused, not opened up.
//
// Creation. A new database is built under a temporary name in the same folder (mode 0600, page
// size and incremental auto-vacuum written by SQLite) and linked into place only if the path is
// still free, so the store never leaves an empty file at the database path, even for an instant;
// two openers of one new path both end up with the one that was linked first.
//
// Damage. Hence the rule for what already exists at the path: it must be a whole database.
//   * An empty file is refused: it is not one the store made (a database truncated to nothing,
//     or a file someone else put there), and re-initialising it would silently lose an index.
//   * A file shorter than the 100-byte header, without the SQLite header, with an impossible page
//     size, not a whole number of pages, or (with no log to replay) shorter than the page count
//     its header states, is refused.
//   * A -wal whose header gives another page size than the database belongs to another database.
//   * When a -wal with frames is present, SQLite replays it at the first read; after the open the
//     schema is read and PRAGMA quick_check runs for at most kQuickCheckBudget (a check that runs
//     out of time counts as passed, so opening a large database stays fast). Without a log to
//     replay only the schema is read: the header checks above stand for the rest.
// Every refusal is a `Sqlite` error (SQLITE_NOTADB or SQLITE_CORRUPT) that names the file and
// says it was left as it is. Until the checks pass the writer runs with checkpoint-on-close off,
// so a refused database and its -wal are left byte for byte as they were.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "tavo_core/store/error.hpp"
#include "tavo_core/store/sqlite/connection.hpp"

namespace tavo_core::store::sqlite {

inline constexpr std::chrono::milliseconds kQuickCheckBudget{500};

// What the checks before the open found.
struct DbFileFound {
  bool log_to_replay = false;  // a -wal with at least a header: check the database after the open
};

// Creates the owner-only folder chain and, when the path is free, a new database; then checks the
// database and its -wal and -shm (see the file comment) and tightens their modes to 0600.
std::expected<DbFileFound, StoreError> prepare_db_file(const std::filesystem::path& path);

// Right after SQLite opened `writer` on `path`: keeps a refused database from being checkpointed,
// reads the schema and, when a log was replayed, runs the bounded quick check.
std::expected<void, StoreError> verify_db_file(Connection& writer, const std::filesystem::path& path,
                                               const DbFileFound& found);

// Once opening succeeded: closing the writer checkpoints the log again.
void accept_db_file(Connection& writer);

// Makes the existing regular file at `file` mode 0600 (nothing when it is absent); anything but a
// regular file the owner may read and write is an `Io` error and is left unchanged.
std::expected<void, StoreError> make_owner_only(const std::filesystem::path& file);

}  // namespace tavo_core::store::sqlite
