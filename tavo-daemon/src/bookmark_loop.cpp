// The bookmark loop: every interval it synchronises the browsers' bookmark files into the store,
// removes the items of files that are gone, queues the backlog the changes call for and counts
// the duplicate-bookmark groups.
//
// A file is gone only when the file system says so (ENOENT, ENOTDIR). A profile folder that
// cannot be read for lack of permission, or an I/O error, says nothing about the bookmarks in it:
// their items, tags included, stay.
#include <sys/stat.h>

#include <cerrno>

#include "engine_common.hpp"
#include "tavo_connectors/bookmark/discover.hpp"
#include "tavo_connectors/bookmark/duplicates.hpp"
#include "tavo_connectors/bookmark/sync.hpp"
#include "tavo_core/index/pipeline.hpp"
#include "tavo_daemon/engine.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon {

namespace fs = std::filesystem;
namespace log = tavo_platform::log;
namespace bm = tavo_connectors::bookmark;
using namespace std::chrono_literals;
using Store = tavo_core::store::sqlite::SqliteStore;

namespace {

constexpr std::string_view kTarget = "tavo_daemon::bookmarks";

std::string sync_report_text(const bm::SyncReport& r) {
  return fmt::format("SyncReport {{ parsed: {}, added: {}, removed: {}, updated: {} }}", r.parsed, r.added,
                     r.removed, r.updated);
}

// Whether the file system says the path is gone (links followed, as discovery follows them).
bool vanished(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// Deletes the items of bookmark sources whose file is gone; whether any were deleted.
std::expected<bool, tavo_core::store::StoreError> remove_vanished(
    const Store& store, const std::vector<bm::BookmarkFile>& found) {
  std::set<std::string> found_roots;
  for (const auto& f : found) found_roots.insert(tavo_platform::utf8::to_lossy(f.path.native()));
  auto sources = store.list_sources();
  if (!sources) return std::unexpected(sources.error());
  bool removed = false;
  for (const auto& source : *sources) {
    if (source.kind != "bookmark" || found_roots.contains(source.root) || !vanished(source.root)) continue;
    auto rows = store.list_uris(source.id);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) continue;
    std::vector<std::int64_t> ids;
    ids.reserve(rows->size());
    for (const auto& row : *rows) ids.push_back(row.id);
    if (auto done = store.delete_items(ids); !done) return std::unexpected(done.error());
    removed = true;
  }
  return removed;
}

}  // namespace

std::chrono::seconds bookmark_sync_interval() {
  return detail::env_seconds("TAVO_BOOKMARK_SYNC_SECS", 30s);
}

BookmarkSync::BookmarkSync(Shared& shared)
    : shared_(shared),
      pipeline_(std::make_unique<tavo_core::index::pipeline::Pipeline<Store>>(
          shared.store, tavo_core::clock::shared_system_clock())) {
  pipeline_->prioritizer = shared.prioritizer;
}

BookmarkSync::~BookmarkSync() = default;

void BookmarkSync::pass() {
  const auto files = bm::discover(shared_.config.library_dir);
  bool changed = first_;
  first_ = false;
  for (const auto& file : files) {
    const std::string browser(bm::browser_name(file.browser));
    auto report = bm::sync(shared_.store, file);
    if (report) {
      if (report->parsed)
        log::info(kTarget, "书签已同步",
                  {{"browser", browser}, {"profile", file.label}, {"r", sync_report_text(*report)}});
      if (report->added + report->removed + report->updated != 0) changed = true;
    } else {
      std::string text = report.error().message();
      if (reported_.insert(text).second)
        log::warn(kTarget, fmt::format("书签同步跳过：{}", text),
                  {{"browser", browser}, {"profile", file.label}});
    }
  }
  auto removed = remove_vanished(shared_.store, files);
  if (!removed) log::warn(kTarget, fmt::format("清理已不存在的书签文件出错：{}", removed.error().message()));
  if (!changed && !(removed && *removed)) return;
  if (auto q = pipeline_->enqueue_backlog(); !q)
    log::error(kTarget, fmt::format("书签入队出错：{}", q.error().message()));
  if (auto groups = bm::duplicate_groups(shared_.store); groups)
    shared_.bookmark_dup_groups.store(groups->size());
  else
    log::warn(kTarget, fmt::format("书签重复检测出错：{}", groups.error().message()));
}

void bookmark_loop(Shared& shared) {
  const auto interval = bookmark_sync_interval();
  BookmarkSync sync(shared);
  while (!shared.shutdown.load()) {
    sync.pass();
    sleep_unless_shutdown(shared, interval);
  }
}

}  // namespace tavo_daemon
