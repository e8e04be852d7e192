#include "store/sqlite/wal_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace tavo_core::store::sqlite {
namespace {

constexpr int kFrameHeader = 24;  // WAL_FRAME_HDRSIZE

sqlite3_vfs* g_base = nullptr;  // SQLite's default VFS
sqlite3_vfs g_vfs{};
// The layer's methods, one table per version of SQLite's file methods: SQLite calls the shared
// memory methods of version 2 and the mapping ones of version 3 only when a table declares them.
sqlite3_io_methods g_methods[3]{};

struct File {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real;
  bool log = false;  // a write-ahead log
  bool held = false;
  sqlite3_int64 held_at = 0;
  unsigned char header[kFrameHeader];
  std::vector<unsigned char> joined;  // the header and the page as one write
};

File* file_of(sqlite3_file* f) {
  return reinterpret_cast<File*>(f);
}

// Writes a held-back header; its error is the caller's.
int release(File* f) {
  if (!f->held) return SQLITE_OK;
  f->held = false;
  return f->real->pMethods->xWrite(f->real, f->header, kFrameHeader, f->held_at);
}

// Every other call writes a held-back header first, then goes to SQLite's own file: `Method` is
// the member of sqlite3_io_methods it calls.
template <auto Method>
struct Forward;

template <class... Args, int (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...)>
struct Forward<Method> {
  static int call(sqlite3_file* p, Args... args) {
    File* f = file_of(p);
    if (const int rc = release(f); rc != SQLITE_OK) return rc;
    return (f->real->pMethods->*Method)(f->real, args...);
  }
};

int x_close(sqlite3_file* p) {
  File* f = file_of(p);
  const int released = release(f);
  const int rc = f->real->pMethods->xClose(f->real);
  f->joined.~vector();
  return released != SQLITE_OK ? released : rc;
}

int x_write(sqlite3_file* p, const void* buf, int amt, sqlite3_int64 off) {
  File* f = file_of(p);
  if (f->held && off == f->held_at + kFrameHeader) {
    f->held = false;
    const auto n = static_cast<std::size_t>(amt);
    f->joined.resize(kFrameHeader + n);
    std::memcpy(f->joined.data(), f->header, kFrameHeader);
    std::memcpy(f->joined.data() + kFrameHeader, buf, n);
    return f->real->pMethods->xWrite(f->real, f->joined.data(), kFrameHeader + amt, f->held_at);
  }
  if (const int rc = release(f); rc != SQLITE_OK) return rc;
  if (f->log && amt == kFrameHeader) {
    std::memcpy(f->header, buf, kFrameHeader);
    f->held_at = off;
    f->held = true;
    return SQLITE_OK;
  }
  return f->real->pMethods->xWrite(f->real, buf, amt, off);
}

int x_sector_size(sqlite3_file* p) {
  return file_of(p)->real->pMethods->xSectorSize(file_of(p)->real);
}

int x_device_characteristics(sqlite3_file* p) {
  return file_of(p)->real->pMethods->xDeviceCharacteristics(file_of(p)->real);
}

void x_shm_barrier(sqlite3_file* p) {
  File* f = file_of(p);
  (void)release(f);  // nothing can report it here; the file's next call does
  f->real->pMethods->xShmBarrier(f->real);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* out_flags) {
  File* f = file_of(p);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || f->real->pMethods == nullptr) return rc;
  const int version = std::clamp(f->real->pMethods->iVersion, 1, 3);  // what SQLite's file offers
  new (&f->joined) std::vector<unsigned char>();
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  f->held = false;
  f->base.pMethods = &g_methods[version - 1];
  return SQLITE_OK;
}

}  // namespace

void install_wal_writes() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr) return;
    const sqlite3_io_methods all{
        .iVersion = 3,
        .xClose = &x_close,
        .xRead = &Forward<&sqlite3_io_methods::xRead>::call,
        .xWrite = &x_write,
        .xTruncate = &Forward<&sqlite3_io_methods::xTruncate>::call,
        .xSync = &Forward<&sqlite3_io_methods::xSync>::call,
        .xFileSize = &Forward<&sqlite3_io_methods::xFileSize>::call,
        .xLock = &Forward<&sqlite3_io_methods::xLock>::call,
        .xUnlock = &Forward<&sqlite3_io_methods::xUnlock>::call,
        .xCheckReservedLock = &Forward<&sqlite3_io_methods::xCheckReservedLock>::call,
        .xFileControl = &Forward<&sqlite3_io_methods::xFileControl>::call,
        .xSectorSize = &x_sector_size,
        .xDeviceCharacteristics = &x_device_characteristics,
        .xShmMap = &Forward<&sqlite3_io_methods::xShmMap>::call,
        .xShmLock = &Forward<&sqlite3_io_methods::xShmLock>::call,
        .xShmBarrier = &x_shm_barrier,
        .xShmUnmap = &Forward<&sqlite3_io_methods::xShmUnmap>::call,
        .xFetch = &Forward<&sqlite3_io_methods::xFetch>::call,
        .xUnfetch = &Forward<&sqlite3_io_methods::xUnfetch>::call,
    };
    for (int v = 1; v <= 3; ++v) {
      g_methods[v - 1] = all;
      g_methods[v - 1].iVersion = v;
    }
    g_vfs = *g_base;
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
    g_vfs.pNext = nullptr;
    g_vfs.zName = "tavo-unix";
    g_vfs.xOpen = &x_open;
    sqlite3_vfs_register(&g_vfs, 1);
  });
}

}  // namespace tavo_core::store::sqlite
