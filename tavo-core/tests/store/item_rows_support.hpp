// Item and source rows written with plain SQL, for tests of the store's query, queue, tag and
// vector operations that only need rows to exist.
#pragma once

#include <cstdint>
#include <string>

#include "store_test_support.hpp"

namespace store_test {

// A source row; returns its id.
inline std::int64_t add_source(const SqliteStore& s, const std::string& root = "/r",
                               const std::string& kind = "fs") {
  return unwrap(s.write([&](Connection& c) {
    return c.query_value<std::int64_t>("INSERT INTO source(kind, root) VALUES (?1, ?2) RETURNING id", kind,
                                       root);
  }));
}

struct ItemRow {
  std::string title = "file.txt";
  std::string uri;  // "file:///r/" + title when empty
  std::string kind = "txt";
  std::int64_t size = 0;
  std::int64_t modified_at = 0;
  std::string state = "ok";
  int level = 0;
};

// An item row of `source`; returns its id.
inline std::int64_t add_item(const SqliteStore& s, std::int64_t source, const ItemRow& r) {
  const std::string uri = r.uri.empty() ? "file:///r/" + r.title : r.uri;
  return unwrap(s.write([&](Connection& c) {
    return c.query_value<std::int64_t>(
        "INSERT INTO item(source_id, uri, title, kind, size, modified_at, state, index_level)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) RETURNING id",
        source, uri, r.title, r.kind, r.size, r.modified_at, r.state, r.level);
  }));
}

// `n` items of `source` titled item-0 … item-(n-1) (ids 1 … n in a fresh store), in one statement.
inline void add_numbered_items(const SqliteStore& s, std::int64_t source, std::int64_t n) {
  ok(s.write([&](Connection& c) -> std::expected<void, StoreError> {
    auto r = c.execute(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?2)"
        " INSERT INTO item(source_id, uri, title, kind, modified_at)"
        " SELECT ?1, 'file:///r/item-' || i, 'item-' || i, 'txt', 0 FROM k",
        source, n);
    if (!r) return std::unexpected(r.error());
    return {};
  }));
}

}  // namespace store_test
