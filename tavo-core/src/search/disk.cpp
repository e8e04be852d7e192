/*
 * Answers disk usage questions from the index: the largest files, the sizes of a folder's entries,
 * and groups of identical files. The two limited queries read the store in batches, because rows
 * are filtered after they are fetched and a batch may yield too few. folder_sizes instead walks
 * the real directory and looks its entries up in the index. Entries denied by the sensitive folder
 * policy are left out, and a store error ends the call without partial results.
 */
#include "tavo_core/search/disk.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "tavo_core/model/uri.hpp"
#include "tavo_core/search/searcher.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::search::disk {

namespace {

// The store takes signed numbers; a value above INT64_MAX is pinned there, where a plain cast
// would turn it negative.
std::int64_t clamp64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
}

// `b` must not be zero; the callers here pass 4 and 2.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  return a > SIZE_MAX / b ? SIZE_MAX : a * b;
}

}  // namespace

std::expected<std::vector<LargeFile>, StoreError> largest_files(const Store& store, const Filters& filters,
                                                                std::uint64_t min_size, std::size_t limit,
                                                                const FolderPolicy& sensitive) {
  auto kinds = source_kinds(store);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  std::vector<LargeFile> out;
  if (limit == 0) return out;
  store::ItemFilter filter;
  filter.modified = filters.time;
  filter.kinds = filters.kinds;
  filter.exclude_kinds = filters.exclude_kinds;
  filter.sources = filters.sources;
  // A relative or empty prefix adds no URI condition to the store query.
  if (filters.path_prefix && !filters.path_prefix->empty() && filters.path_prefix->front() == '/') {
    std::string uri = model::file_uri(*filters.path_prefix);
    while (!uri.empty() && uri.back() == '/') uri.pop_back();
    filter.uri_prefix = uri + "/";
  }
  // Asks for more than the limit to allow for rows rejected below: a limit of 10 reads 40 at a
  // time.
  const auto batch = clamp64(saturating_mul(limit, 4));
  std::int64_t offset = 0;
  for (;;) {
    auto items = store.largest_items(filter, clamp64(min_size), batch, offset);
    if (!items) return std::unexpected(std::move(items.error()));
    for (auto& item : *items) {
      const auto k = kinds->find(item.source_id);
      const std::string source = k == kinds->end() ? std::string() : k->second;
      if (!filters.accepts(item, source) || sensitive.denies_uri(item.uri)) continue;
      // Results keep the order the store returned; nothing sorts them afterwards.
      out.push_back({std::move(item), source});
      if (out.size() >= limit) return out;
    }
    // A short batch means the store has no more rows. The offset counts rows read, not rows kept,
    // or rejected rows would be fetched again.
    if (static_cast<std::int64_t>(items->size()) < batch) return out;
    offset += static_cast<std::int64_t>(items->size());
  }
}

// Lists direct children only, and an entry that is on disk but not in the index is left out.
std::expected<std::vector<FolderSize>, StoreError> folder_sizes(const Store& store,
                                                                const std::filesystem::path& path,
                                                                const FolderPolicy& sensitive) {
  auto sources = store.list_sources();
  if (!sources) return std::unexpected(std::move(sources.error()));
  std::vector<std::int64_t> fs;
  for (const auto& s : *sources)
    if (s.kind == "fs") fs.push_back(s.id);
  std::vector<FolderSize> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec), end;
  // A folder that cannot be opened gives an empty list, not an error.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    std::string name = tavo_platform::utf8::to_lossy(p.filename().native());
    if (name.starts_with('.') || sensitive.denies(p)) continue;
    const std::string uri = model::file_uri(p.native());
    std::optional<model::Item> item;
    // The first "fs" source that knows the URI wins, so an entry indexed by two sources is listed
    // once.
    for (std::int64_t sid : fs) {
      auto found = store.find_by_uri(sid, uri);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        item = std::move(*found);
        break;
      }
    }
    if (!item) continue;
    // Starts as one file of 0 bytes; a folder replaces both numbers with the totals stored under
    // it.
    FolderSize e{item->id, std::move(name), p, 0, 1, false};
    if (item->kind == "folder") {
      auto under = store.size_under(item->uri);
      if (!under) return std::unexpected(std::move(under.error()));
      e.bytes = under->first;
      e.files = under->second;
      e.is_folder = true;
    } else {
      // A negative size counts as 0, since the unsigned cast would make it enormous.
      e.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(item->size, 0));
    }
    out.push_back(std::move(e));
  }
  // Ties fall back to the name, because directory iteration has no fixed order.
  std::sort(out.begin(), out.end(), [](const FolderSize& a, const FolderSize& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.name < b.name;
  });
  return out;
}

std::expected<std::vector<DuplicateGroup>, StoreError> duplicates(const Store& store, std::uint64_t min_size,
                                                                  std::size_t limit,
                                                                  const FolderPolicy& sensitive) {
  std::vector<DuplicateGroup> out;
  if (limit == 0) return out;
  const auto batch = clamp64(saturating_mul(limit, 2));
  std::int64_t offset = 0;
  for (bool more = true; more && out.size() < limit;) {
    auto pairs = store.duplicate_hashes(clamp64(min_size), batch, offset);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    for (const auto& [hash, size] : *pairs) {
      auto items = store.items_by_hash(hash);
      if (!items) return std::unexpected(std::move(items.error()));
      std::vector<model::Item> kept;
      for (auto& it : *items) {
        if (it.state == model::ItemState::Offline || sensitive.denies_uri(it.uri)) continue;
        if (const auto p = model::uri_to_path(it.uri)) {
          // Drops copies that are gone from disk although still indexed. lstat does not follow
          // links, so a dangling link still counts as present. An item whose URI gives no local
          // path skips this check.
          struct stat st {};
          if (::lstat(p->c_str(), &st) != 0) continue;
        }
        kept.push_back(std::move(it));
      }
      // The filtering above may leave a single copy, which is no longer a duplicate.
      if (kept.size() < 2) continue;
      const std::uint64_t copies = kept.size() - 1;
      // One copy is worth keeping, so the waste is the rest: three copies of 5 MB waste 10 MB.
      out.push_back({std::move(kept), size, size * copies});
      if (out.size() >= limit) break;
    }
    // A full batch may have more behind it; a short one ends the search.
    more = static_cast<std::int64_t>(pairs->size()) >= batch;
    offset += static_cast<std::int64_t>(pairs->size());
  }
  // Stable, so groups wasting the same amount stay in store order.
  std::stable_sort(out.begin(), out.end(),
                   [](const DuplicateGroup& a, const DuplicateGroup& b) { return a.wasted > b.wasted; });
  return out;
}

}  // namespace tavo_core::search::disk
