// Synchronising one bookmark file into the store: one source per file, one level-0 item per
// distinct http or https address, added, updated and removed as the file changes. A stamp of the
// file's modification time ("bookmark.stamp.{source id}") makes an unchanged file cost one
// metadata read and two small store calls.
//
// The stamp is written last, so a failure anywhere leaves the old stamp and the next call tries
// again; writes made before the failure stay. Nothing here queues indexing work: new and reset
// items wait at level 0 for the pipeline's backlog pass.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavo_connectors/bookmark/bookmark.hpp"
#include "tavo_connectors/bookmark/error.hpp"
#include "tavo_connectors/bookmark/parse.hpp"
#include "tavo_core/model/item.hpp"
#include "tavo_core/store/source_store.hpp"

namespace tavo_connectors::bookmark {

struct SyncReport {
  bool parsed = false;  // false when the stamp was unchanged; then all counts are 0
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t updated = 0;

  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// The largest bookmark file read (browsers' files are a few MiB at most).
inline constexpr std::uint64_t kMaxBookmarkFileBytes = 64ull << 20;

// One item per kept address (http:// or https://, ASCII case ignored), ascending by address
// bytes: the first bookmark's title, every distinct folder path in order of first appearance, the
// earliest date as created_at and modified_at (else no created_at and `fallback_time`), extra
// {"browser", "folders", "host", "profile"}.
std::vector<tavo_core::model::ItemMeta> to_metas(const BookmarkFile& file, std::vector<Bookmark> bookmarks,
                                                 std::int64_t fallback_time);

// Whether the stored item must be rewritten for the meta: title, created_at, modified_at or extra
// (the stored extra without its "link" member) differ.
bool differs(const tavo_core::model::Item& item, const tavo_core::model::ItemMeta& meta);

namespace detail {
struct FileStamp {
  std::string stamp;         // nanoseconds since the epoch, "0" when unknown or earlier
  std::int64_t seconds = 0;  // whole seconds, 0 when unknown or earlier
};
// The file's modification time, links followed.
std::expected<FileStamp, BookmarkError> stamp_of(const BookmarkFile& file);
// The whole file, read through a descriptor opened without blocking: only a regular file of at
// most kMaxBookmarkFileBytes (a FIFO, a device or a folder is refused as a File error).
std::expected<std::string, BookmarkError> read_bookmark_file(const BookmarkFile& file);
std::string root_text(const BookmarkFile& file);
}  // namespace detail

// Brings the file into the store (see the file comment). `Store` is the store type
// (tavo_core::store::sqlite::SqliteStore).
//
// An existing undated item keeps its stored modified_at: the file's time is only the fallback
// for a new item, so saving the file does not rewrite, re-fetch and reset every undated bookmark.
template <typename Store>
requires tavo_core::store::SourceStore<Store> && tavo_core::store::MetaStore<Store>
    std::expected<SyncReport, BookmarkError> sync(const Store& store, const BookmarkFile& file) {
  using tavo_core::model::ItemMeta;
  auto stamp = detail::stamp_of(file);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  auto source = store.ensure_source("bookmark", detail::root_text(file));
  if (!source) return std::unexpected(BookmarkError(std::move(source.error())));
  const std::string key = "bookmark.stamp." + std::to_string(*source);
  auto old = store.get_meta(key);
  if (!old) return std::unexpected(BookmarkError(std::move(old.error())));
  if (*old && **old == stamp->stamp) return SyncReport{};

  auto bytes = detail::read_bookmark_file(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto bookmarks =
      file.browser == Browser::Safari ? parse::parse_safari(*bytes) : parse::parse_chrome(*bytes);
  if (!bookmarks) return std::unexpected(BookmarkError::File{file.path, bookmarks.error().message()});
  std::vector<ItemMeta> metas = to_metas(file, std::move(*bookmarks), stamp->seconds);

  auto rows = store.list_uris(*source);
  if (!rows) return std::unexpected(BookmarkError(std::move(rows.error())));
  std::unordered_map<std::string, std::int64_t> stored;
  for (auto& row : *rows) stored.emplace(std::move(row.uri), row.id);

  SyncReport report{true, 0, 0, 0};
  std::vector<ItemMeta> writes;
  std::vector<std::int64_t> resets;
  for (ItemMeta& meta : metas) {
    auto found = stored.find(meta.uri);
    if (found == stored.end()) {
      writes.push_back(std::move(meta));
      ++report.added;
      continue;
    }
    std::int64_t id = found->second;
    stored.erase(found);
    auto item = store.get(id);
    if (!item) return std::unexpected(BookmarkError(std::move(item.error())));
    if (!*item) continue;  // deleted meanwhile: neither counted nor written
    if (!meta.created_at) meta.modified_at = (*item)->modified_at;
    if (differs(**item, meta)) {
      writes.push_back(std::move(meta));
      resets.push_back(id);
      ++report.updated;
    }
  }
  std::vector<std::int64_t> gone;
  for (const auto& [uri, id] : stored) gone.push_back(id);
  if (!gone.empty()) {
    if (auto d = store.delete_items(gone); !d) return std::unexpected(BookmarkError(std::move(d.error())));
    report.removed = gone.size();
  }
  if (!writes.empty()) {
    if (auto w = store.upsert_items(*source, writes); !w)
      return std::unexpected(BookmarkError(std::move(w.error())));
  }
  for (std::int64_t id : resets) {
    if (auto r = store.reset_level(id); !r) return std::unexpected(BookmarkError(std::move(r.error())));
  }
  if (auto s = store.set_meta(key, stamp->stamp); !s)
    return std::unexpected(BookmarkError(std::move(s.error())));
  return report;
}

}  // namespace tavo_connectors::bookmark
