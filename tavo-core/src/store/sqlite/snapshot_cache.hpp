// Values a connection keeps between statements while the database stays as it was.
#pragma once

#include <sqlite3.h>

#include <new>

namespace tavo_core::store::sqlite::detail {

// The connection's `T` stored under `key`, valid for the snapshot of its open read transaction:
// emptied whenever the pager's data version has moved on since it was last taken (any change to
// the file, by this connection or any other, moves it). nullptr when there is nothing to rely on
// (no read transaction open, no data version, no memory); the caller then works without it.
template <class T>
T* kept_for_snapshot(sqlite3* db, const char* key) {
  if (sqlite3_get_autocommit(db) != 0) return nullptr;
  unsigned int version = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return nullptr;
  struct Kept {
    unsigned int version;
    T value;
  };
  auto* kept = static_cast<Kept*>(sqlite3_get_clientdata(db, key));
  if (kept == nullptr) {
    kept = new (std::nothrow) Kept{version, T{}};
    if (kept == nullptr) return nullptr;
    // SQLite runs the destructor itself when it cannot store the pointer.
    const auto drop = [](void* p) { delete static_cast<Kept*>(p); };
    if (sqlite3_set_clientdata(db, key, kept, drop) != SQLITE_OK) return nullptr;
  }
  if (kept->version != version) {
    kept->value = T{};
    kept->version = version;
  }
  return &kept->value;
}

}  // namespace tavo_core::store::sqlite::detail
