/*
 * Puts a layer of callbacks over SQLite's built-in page cache that forward to it and change page
 * numbers in fetch and rekey alone. install_page_cache saves the built-in methods in g_base and
 * then registers the callbacks, to which SQLite passes a Cache as its opaque handle. Each Cache
 * pairs one built-in cache object with the parking number for its page size. The callbacks read
 * g_base without a lock, so it must stay unchanged once SQLite is initialised.
 */
#include "store/sqlite/page_cache.hpp"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace tavo_core::store::sqlite {
namespace {

// The byte offset of the lock bytes: SQLite's PENDING_BYTE, which only its test builds change.
constexpr unsigned kPendingByte = 0x40000000;

sqlite3_pcache_methods2 g_base{};  // SQLite's own cache, set before SQLite is initialised
std::atomic<bool> g_installed{false};

struct Cache {
  sqlite3_pcache* base;
  unsigned parking;  // the number of the page holding the lock bytes, for this page size
};

Cache* cache_of(sqlite3_pcache* p) {
  return reinterpret_cast<Cache*>(p);
}

// With 4096-byte pages 262145 becomes 0 and 262144 stays as it is. Fetch and rekey must map alike,
// or a page parked by one would not be found by the other.
unsigned inner_key(const Cache* c, unsigned key) {
  return key == c->parking ? 0 : key;
}

int cache_init(void*) {
  return g_base.xInit != nullptr ? g_base.xInit(g_base.pArg) : SQLITE_OK;
}

void cache_shutdown(void*) {
  if (g_base.xShutdown != nullptr) g_base.xShutdown(g_base.pArg);
}

// The wrapper is allocated first, so when xCreate fails there is just the wrapper to free.
sqlite3_pcache* cache_create(int page_size, int extra, int purgeable) {
  auto* c = static_cast<Cache*>(sqlite3_malloc(sizeof(Cache)));
  if (c == nullptr) return nullptr;
  c->base = g_base.xCreate(page_size, extra, purgeable);
  if (c->base == nullptr) {
    sqlite3_free(c);
    return nullptr;
  }
  // Page numbers start at 1, hence the + 1: 0x40000000 / 4096 + 1 = 262145, and 16385 with
  // 65536-byte pages.
  c->parking = kPendingByte / static_cast<unsigned>(page_size) + 1;
  return reinterpret_cast<sqlite3_pcache*>(c);
}

void cache_size(sqlite3_pcache* p, int n) {
  g_base.xCachesize(cache_of(p)->base, n);
}

int cache_page_count(sqlite3_pcache* p) {
  return g_base.xPagecount(cache_of(p)->base);
}

sqlite3_pcache_page* cache_fetch(sqlite3_pcache* p, unsigned key, int create) {
  Cache* c = cache_of(p);
  return g_base.xFetch(c->base, inner_key(c, key), create);
}

void cache_unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) {
  g_base.xUnpin(cache_of(p)->base, page, discard);
}

// Parking page 7 with 4096-byte pages arrives as 7 to 262145 and is passed on as 7 to 0; leaving
// the parking number maps the old key the same way.
void cache_rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned old_key, unsigned new_key) {
  Cache* c = cache_of(p);
  g_base.xRekey(c->base, page, inner_key(c, old_key), inner_key(c, new_key));
}

void cache_truncate(sqlite3_pcache* p, unsigned limit) {
  g_base.xTruncate(cache_of(p)->base, limit);
}

void cache_destroy(sqlite3_pcache* p) {
  Cache* c = cache_of(p);
  g_base.xDestroy(c->base);
  sqlite3_free(c);
}

void cache_shrink(sqlite3_pcache* p) {
  if (g_base.xShrink != nullptr) g_base.xShrink(cache_of(p)->base);
}

}  // namespace

void install_page_cache() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_pcache_methods2 base{};
    // Both calls fail once SQLite is initialised; SQLite's own cache then stays in place.
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &base) != SQLITE_OK || base.xCreate == nullptr) return;
    g_base = base;
    const sqlite3_pcache_methods2 wrapped{.iVersion = base.iVersion,
                                          .pArg = nullptr,
                                          .xInit = &cache_init,
                                          .xShutdown = &cache_shutdown,
                                          .xCreate = &cache_create,
                                          .xCachesize = &cache_size,
                                          .xPagecount = &cache_page_count,
                                          .xFetch = &cache_fetch,
                                          .xUnpin = &cache_unpin,
                                          .xRekey = &cache_rekey,
                                          .xTruncate = &cache_truncate,
                                          .xDestroy = &cache_destroy,
                                          .xShrink = &cache_shrink};
    // SQLite copies the method table, so a local one will do. The flag is set only once the
    // registration has succeeded.
    if (sqlite3_config(SQLITE_CONFIG_PCACHE2, &wrapped) == SQLITE_OK) g_installed = true;
  });
}

bool page_cache_installed() {
  return g_installed;
}

}  // namespace tavo_core::store::sqlite
