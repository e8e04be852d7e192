// Process-wide registration of the SQL functions and of sqlite-vec.
#include "store/sqlite/functions.hpp"

#include <sqlite3.h>

#include <mutex>
#include <new>
#include <string_view>

#include "store/sqlite/page_cache.hpp"
#include "store/sqlite/wal_writes.hpp"
#include "tavo_core/store/textnorm.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_platform/shared_library.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::store::sqlite {
namespace {

constexpr std::string_view kTarget = "tavo_core::store::sqlite";

std::mutex g_vector_mutex;
std::optional<std::string> g_vector_error{"sqlite-vec is not registered yet"};  // under g_vector_mutex

// The body shared by both SQL functions: NULL stays NULL, anything else is read as text (numbers
// in their decimal form), ill-formed UTF-8 becomes U+FFFD, and `fn`'s result is copied out.
// Nothing may be thrown through SQLite's C frames.
template <typename Fn>
void apply_text_function(sqlite3_context* ctx, sqlite3_value* arg, Fn fn) {
  if (sqlite3_value_type(arg) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(arg));
  if (bytes == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  const std::string_view raw(bytes, static_cast<std::size_t>(sqlite3_value_bytes(arg)));
  try {
    const std::string out = fn(tavo_platform::utf8::to_lossy(raw));
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    sqlite3_result_error(ctx, "tavo text function failed", -1);
  }
}

void sql_squash(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  apply_text_function(ctx, argv[0], [](std::string_view s) { return textnorm::squash(s); });
}

void sql_cjk_bigrams(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  apply_text_function(ctx, argv[0], [](std::string_view s) { return textnorm::cjk_bigrams(s); });
}

using AutoExtension = void (*)();

void register_vector_extension() {
  std::lock_guard lock(g_vector_mutex);
  auto path = tavo_platform::locate_runtime_library("vec0.so");
  if (!path) {
    g_vector_error = "vec0.so is neither beside the executable nor in the dependency cache";
  } else if (auto lib = tavo_platform::SharedLibrary::open(*path); !lib) {
    g_vector_error = lib.error().message();
  } else if (auto init = lib->symbol("sqlite3_vec_init"); !init) {
    g_vector_error = path->string() + ": " + init.error().message();
  } else {
    // The entry point must outlive every connection: the library stays loaded for the process.
    sqlite3_auto_extension(reinterpret_cast<AutoExtension>(*init));
    std::move(*lib).leak();
    g_vector_error.reset();
    return;
  }
  tavo_platform::log::warn(kTarget, "sqlite-vec 不可用，向量检索与旧向量表迁移将失败",
                           {{"reason", *g_vector_error}});
}

}  // namespace

extern "C" int tavo_functions_init(sqlite3* db, char** /*error*/, const sqlite3_api_routines* /*api*/) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  int rc = sqlite3_create_function_v2(db, "tavo_squash", 1, kFlags, nullptr, &sql_squash, nullptr, nullptr,
                                      nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "tavo_cjk_bigrams", 1, kFlags, nullptr, &sql_cjk_bigrams, nullptr,
                                    nullptr, nullptr);
}

void register_extensions() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_page_cache();  // before anything below initialises SQLite
    install_wal_writes();
    register_vector_extension();
    sqlite3_auto_extension(reinterpret_cast<AutoExtension>(&tavo_functions_init));
  });
}

std::optional<std::string> vector_extension_error() {
  std::lock_guard lock(g_vector_mutex);
  return g_vector_error;
}

int fts5_api_of(sqlite3* db, fts5_api** out) {
  *out = nullptr;
  sqlite3_stmt* st = nullptr;
  if (const int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr); rc != SQLITE_OK) return rc;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(out), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  return sqlite3_finalize(st);
}

}  // namespace tavo_core::store::sqlite
