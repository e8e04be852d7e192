// Root retargeting (see roots.hpp). Stateless: it reads and writes the store only, once per
// service start, before any live indexer exists.
#include "tavo_core/index/roots.hpp"

#include <fmt/format.h>

#include <vector>

#include "tavo_platform/log.hpp"
#include "tavo_platform/path.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::index::roots {

namespace fs = std::filesystem;
namespace tp = tavo_platform;

namespace {

std::size_t depth(const fs::path& p) {
  std::size_t n = 0;
  tp::path::ComponentCursor c(p);
  while (c.next()) ++n;
  return n;
}

}  // namespace

// The closing slash makes the prefix match whole directory names: without it, /home/doc would also
// match /home/documents. A URI that already ends in a slash is left alone.
std::string dir_prefix(const fs::path& path) {
  std::string uri = model::file_uri(path.native());
  if (uri.empty() || uri.back() != '/') uri.push_back('/');
  return uri;
}

std::string debug_string(const RetargetReport& r) {
  return fmt::format("RetargetReport {{ moved: {}, deleted: {}, sources_removed: {} }}", r.moved, r.deleted,
                     r.sources_removed);
}

// Makes sure each root has a source, then empties and removes every other "fs" source. Its items
// move to a root around or inside the old one, and the rest are deleted. An error returns at once
// and leaves the sources handled so far changed.
std::expected<RetargetReport, store::StoreError> retarget_sources(const store::sqlite::SqliteStore& store,
                                                                  std::span<const fs::path> roots) {
  std::vector<std::pair<fs::path, std::int64_t>> current;
  for (const fs::path& root : roots) {
    auto id = store.ensure_source("fs", tp::utf8::to_lossy(root.native()));
    if (!id) return std::unexpected(id.error());
    current.emplace_back(root, *id);
  }
  auto sources = store.list_sources();
  if (!sources) return std::unexpected(sources.error());

  RetargetReport report;
  for (const model::Source& src : *sources) {
    if (src.kind != "fs") continue;
    if (std::any_of(current.begin(), current.end(), [&](const auto& c) { return c.second == src.id; }))
      continue;
    const fs::path old_root(src.root);

    // Among the roots containing the old one, the deepest wins: with /a and /a/b, an old root
    // /a/b/c goes to /a/b.
    const std::pair<fs::path, std::int64_t>* around = nullptr;
    for (const auto& c : current) {
      if (!tp::path::starts_with(old_root, c.first)) continue;
      if (around == nullptr || depth(c.first) >= depth(around->first)) around = &c;
    }
    if (around != nullptr) {
      // The old root lies wholly inside the new one, so all items move and no prefix is needed.
      auto n = store.move_items(src.id, around->second, std::nullopt);
      if (!n) return std::unexpected(n.error());
      report.moved += *n;
    } else {
      // No root contains the old one, but some may lie inside it. Only items below such a root
      // move, for example those under /home/x when /home is replaced by /home/x.
      for (const auto& c : current) {
        if (!tp::path::starts_with(c.first, old_root)) continue;
        const std::string prefix = dir_prefix(c.first);
        auto n = store.move_items(src.id, c.second, std::string_view(prefix));
        if (!n) return std::unexpected(n.error());
        report.moved += *n;
      }
    }
    // Read after the moves, so only items that no current root took over are deleted.
    auto left = store.list_uris(src.id);
    if (!left) return std::unexpected(left.error());
    std::vector<std::int64_t> ids;
    ids.reserve(left->size());
    for (const auto& row : *left) ids.push_back(row.id);
    if (!ids.empty()) {
      if (auto done = store.delete_items(ids); !done) return std::unexpected(done.error());
    }
    report.deleted += ids.size();
    if (auto done = store.remove_source(src.id); !done) return std::unexpected(done.error());
    report.sources_removed += 1;
  }
  if (report.moved > 0 || report.deleted > 0 || report.sources_removed > 0) {
    tp::log::info("tavo_core::index::roots", "索引范围变化：旧来源的条目已整理",
                  {{"report", debug_string(report)}});
  }
  return report;
}

}  // namespace tavo_core::index::roots
