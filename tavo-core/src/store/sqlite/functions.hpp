// SQL functions and extensions that every connection of the process gets before its first
// statement: tavo_squash and tavo_cjk_bigrams (used by the migrations, the title triggers and the
// bulk-load back-fill) and sqlite-vec (vec_distance_cosine for nearest-neighbour search, and the
// vec0 module that reads the vector tables of older databases).
//
// Both are registered as SQLite automatic extensions, once per process, by the first opening of
// a store. sqlite-vec is the run-time library vec0.so, found beside the executable or in the
// dependency cache (tavo_platform::locate_runtime_library). Without it the store still opens and
// works; what needs the vector functions then fails with SQLite's "no such function" or "no such
// module" error, and `vector_extension_error` says why the library could not be loaded (the same
// text is logged once as a warning).
#pragma once

#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_api_routines;
struct fts5_api;

namespace tavo_core::store::sqlite {

// Registers sqlite-vec (when vec0.so loads) and then tavo_functions_init as automatic extensions.
// Runs once per process however many threads call it; later calls return at once.
void register_extensions();

// nullopt once sqlite-vec is registered; otherwise why it is not (also before registration).
std::optional<std::string> vector_extension_error();

// Creates tavo_squash and then tavo_cjk_bigrams on `db`: scalar functions of one argument,
// SQLITE_UTF8 | SQLITE_DETERMINISTIC. The argument is read as text (a number as its decimal
// form), ill-formed UTF-8 is read with U+FFFD for each bad subsequence, NULL gives NULL.
// Returns the first non-zero result code. The signature is that of an automatic extension.
extern "C" int tavo_functions_init(sqlite3* db, char** error, const sqlite3_api_routines* api);

// The FTS5 API of `db` in `*out` (SQLite's "SELECT fts5(?1)" hand-over), nullptr when FTS5 hands
// none over. Returns the result code of that statement.
int fts5_api_of(sqlite3* db, fts5_api** out);

}  // namespace tavo_core::store::sqlite
