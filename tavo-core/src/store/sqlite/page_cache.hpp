// SQLite's page cache with the parking key of b-tree balancing kept out of it.
//
// When a b-tree balance gives its new pages ascending numbers, SQLite swaps two pages through a
// temporary number, the page that holds the file's lock bytes (never a database page, page 262,145
// with 4 KiB pages). SQLite's page cache remembers the largest number it has seen since it last
// dropped pages, and at the end of every write transaction it drops the pages beyond the end of the
// database: when that largest number is far beyond the end, it walks every page it holds to do so.
// One swap in a transaction thus made its commit walk the writer's whole cache (up to 16,384 pages
// of 4 KiB), a large share of the time the writer was held while indexing.
//
// This cache is SQLite's own (the methods SQLite installs by default) behind one change: the
// parking number is kept in it under number 0, which no page ever has, so that the largest number
// stays the end of the database. Every page lives under the same number as before at every moment
// SQLite can look it up: the swap moves a page to the parking number and away again within one
// step of the balance, and the cache is only asked for the parking number during that step.
#pragma once

namespace tavo_core::store::sqlite {

// Installs the cache for the whole process, once, unless SQLite has been initialised already
// (then SQLite's own cache stays, and nothing but the time of some commits differs). It must run
// before SQLite is first used: register_extensions and Connection::open call it first.
void install_page_cache();

// Whether install_page_cache took effect.
bool page_cache_installed();

}  // namespace tavo_core::store::sqlite
