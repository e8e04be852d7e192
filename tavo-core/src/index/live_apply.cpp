// Applying due paths: re-read the disk, write or refresh level-0 rows, recognise moves by inode,
// queue level 1 for new or changed content, create folder items on the way down, and delete what
// the file system says is gone.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "live_common.hpp"
#include "tavo_core/index/live.hpp"
#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/index/roots.hpp"
#include "tavo_platform/mount.hpp"
#include "tavo_platform/path.hpp"
#include "tavo_platform/rules/package.hpp"

namespace tavo_core::index::live {

namespace fs = std::filesystem;
namespace tp = tavo_platform;

namespace {

// Most ids handed to the store in one delete call: 12000 ids go as 5000, 5000 and 2000. When a
// later slice fails, the earlier ones have already been deleted.
constexpr std::size_t kDeleteSlice = 5000;

// Orders paths by component instead of by byte, which keeps a folder next to what lies under it.
// By bytes "/r/a-b" would fall between "/r/a" and "/r/a/b", since '-' sorts before '/'; here
// "/r/a/b" comes before "/r/a-b".
bool path_less(const std::string& a, const std::string& b) {
  tp::path::ComponentCursor ca(a), cb(b);
  for (;;) {
    auto x = ca.next();
    auto y = cb.next();
    // The path that ends first sorts first, so a folder precedes its contents. Two equal paths
    // give false both ways, as std::sort requires.
    if (!x || !y) return !x && y;
    if (*x != *y) return *x < *y;
  }
}

}  // namespace

EntryKind entry_kind(const fs::path& path, const tp::FileStatus& status) {
  if (!status.is_dir()) return EntryKind::File;
  return tp::rules::is_package_path(path) ? EntryKind::Package : EntryKind::Dir;
}

std::expected<model::Hash, StoreError> hash_file(const fs::path& path) {
  auto h = pipeline::hash_file(path);
  if (!h) return std::unexpected(StoreError::io(h.error()));
  return *h;
}

// Serves files and folders alike: the rows under the path are listed by prefix and the path's own
// row is looked up separately. The count returned is the number of rows found, 0 when nothing was
// stored.
std::expected<std::uint64_t, StoreError> delete_path_and_under(const SqliteStore& store,
                                                               std::int64_t source_id, const fs::path& path) {
  auto under = store.list_uris_under(source_id, roots::dir_prefix(path));
  if (!under) return std::unexpected(under.error());
  std::vector<std::int64_t> ids;
  ids.reserve(under->size() + 1);
  for (const auto& row : *under) ids.push_back(row.id);
  auto own = store.find_by_uri(source_id, model::file_uri(path.native()));
  if (!own) return std::unexpected(own.error());
  if (*own) ids.push_back((*own)->id);
  for (std::size_t i = 0; i < ids.size(); i += kDeleteSlice) {
    const std::size_t n = std::min(kDeleteSlice, ids.size() - i);
    if (auto done = store.delete_items(std::span(ids).subspan(i, n)); !done)
      return std::unexpected(done.error());
  }
  return ids.size();
}

std::expected<std::uint64_t, StoreError> LiveIndexer::delete_ids(std::span<const std::int64_t> ids) {
  for (std::size_t i = 0; i < ids.size(); i += kDeleteSlice) {
    const std::size_t n = std::min(kDeleteSlice, ids.size() - i);
    if (auto done = store_.delete_items(ids.subspan(i, n)); !done) return std::unexpected(done.error());
  }
  return ids.size();
}

double LiveIndexer::l1_priority(const tp::FileMeta& file) const {
  return prioritizer.l1(file.path, file.modified, file.size, clock_->now());
}

// Doubt is answered with Present: a failed stat that does not prove absence, an identity that was
// not stored or cannot be parsed, or a recorded root that was no mount point. Callers keep the
// index when the answer is Missing or Unmounted, so those two need positive evidence.
RootState LiveIndexer::root_state() const {
  auto st = tp::status_nofollow(root_);
  if (!st) return is_gone(st.error()) ? RootState::Missing : RootState::Present;
  auto stored = store_.get_meta(fs_identity_key(source_id_));
  if (!stored || !*stored) return RootState::Present;
  auto recorded = tp::mount::FsIdentity::parse(**stored);
  if (!recorded || !recorded->mount_point) return RootState::Present;
  // The root was a file system's mount point; now it is an ordinary folder of its parent's file
  // system: that file system is not mounted, and the empty folder says nothing about its files.
  auto now = tp::mount::fs_identity(root_);
  // All three must hold: the current identity can be read, it differs from the recorded one, and
  // the root is no longer a mount point. Another file system mounted at the same place therefore
  // counts as Present.
  if (now && !now->same_fs(*recorded) && !now->mount_point) return RootState::Unmounted;
  return RootState::Present;
}

bool LiveIndexer::root_present() const {
  return root_state() == RootState::Present;
}

// Rows are kept and only the source is flagged. begin_full_diff clears the flag when a full
// comparison finds the root present again.
std::expected<LiveReport, StoreError> LiveIndexer::mark_offline() {
  log_warn("root 不存在，标记 offline（不删除索引）", {{"root", root_.native()}});
  if (auto done = store_.set_offline(source_id_, true); !done) return std::unexpected(done.error());
  LiveReport r;
  r.offline = true;
  return r;
}

// Hints are forgotten only at the very end, so an error on the way returns with all of them still
// held, in memory and in the store, and the next round starts over. Repeating work is harmless to
// the result because each path is read from the disk again.
std::expected<LiveReport, StoreError> LiveIndexer::apply_and_forget(std::vector<std::string> given) {
  std::vector<std::string> paths;
  paths.reserve(given.size());
  for (const auto& p : given) {
    // A package is one item, so a change to something inside it is applied to the package folder.
    // Many changes inside one package thus shrink to a single path below.
    if (auto bundle = tp::rules::package_of(root_, p)) {
      paths.push_back(bundle->native());
    } else {
      paths.push_back(p);
    }
  }
  std::sort(paths.begin(), paths.end(), path_less);
  // std::unique drops only neighbours, so it depends on the sort just before it.
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& a, const std::string& b) { return tp::path::equal(a, b); }),
              paths.end());

  LiveReport total;
  // Vanished paths wait until every other path is applied. If the old end of a move were deleted
  // at once, try_rename would find no row with that inode and the file would be indexed as new.
  std::vector<std::string> vanished;
  for (const auto& p : paths) {
    const fs::path path(p);
    LiveReport r;
    auto st = tp::status_nofollow(path);
    if (!st) {
      if (is_gone(st.error())) {
        vanished.push_back(p);
      } else {
        log_warn("stat 失败，跳过该事件", {{"path", p}, {"err", st.error().message()}});
      }
      continue;
    }
    if (st->is_regular()) {
      // A file that the rules now exclude loses the row it may have from earlier.
      if (rules_.is_excluded_under(root_, path)) {
        auto n = delete_path_and_under(store_, source_id_, path);
        if (!n) return std::unexpected(n.error());
        r.deleted += *n;
      } else {
        // A hint is reason to suspect the content even when size and time are unchanged, so verify
        // is true here and a stored hash is checked. The tree comparison passes false and trusts
        // size and time.
        auto done = apply_file(tp::file_meta(path, *st), true, r);
        if (!done) return std::unexpected(done.error());
      }
    } else if (st->is_dir() && tp::path::equal(path, root_)) {
      // The root gets no row of its own; only its contents are compared.
      auto done = reconcile_subtree(root_);
      if (!done) return std::unexpected(done.error());
      r += *done;
    } else if (st->is_dir()) {
      const tp::FileMeta meta = tp::file_meta(path, *st);
      bool excluded = !tp::path::starts_with(path, root_);
      if (!excluded) {
        const std::string rel = tp::path::relative_to(path, root_).value_or(std::string());
        std::string prefix = root_.native();
        tp::path::ComponentCursor cur(rel);
        // An excluded ancestor excludes all below it, so each folder from the root down is tested:
        // for "/r/a/b" first "/r/a", then "/r/a/b".
        while (auto c = cur.next()) {
          prefix = tp::path::join(prefix, *c);
          if (rules_.is_excluded_dir(prefix)) {
            excluded = true;
            break;
          }
        }
      }
      if (!excluded) excluded = rules_.excludes_entry(root_, path, true);
      if (excluded) {
        auto n = delete_path_and_under(store_, source_id_, path);
        if (!n) return std::unexpected(n.error());
        r.deleted += *n;
      } else {
        // The folder's own row comes first, so entries found below it already have their parent
        // stored. A package stops here and its contents are not walked.
        auto done = apply_file(meta, true, r);
        if (!done) return std::unexpected(done.error());
        if (meta.kind == EntryKind::Dir) {
          auto sub = reconcile_subtree(path);
          if (!sub) return std::unexpected(sub.error());
          r += *sub;
        }
      }
    } else {
      // Neither a regular file nor a folder, such as a symbolic link or a socket: whatever was
      // stored at this path before is removed.
      auto n = delete_path_and_under(store_, source_id_, path);
      if (!n) return std::unexpected(n.error());
      r.deleted += *n;
    }
    total += r;
  }

  if (!vanished.empty()) {
    // Under a root that is gone or unmounted, a vanished path proves nothing about its file.
    const RootState state = root_state();
    if (state != RootState::Present) {
      auto r = mark_offline();
      if (!r) return r;
      total += *r;
    } else {
      for (const auto& p : vanished) {
        // A row that try_rename moved no longer carries the old path, so this lookup does not
        // delete it.
        auto n = delete_path_and_under(store_, source_id_, p);
        if (!n) return std::unexpected(n.error());
        total.deleted += *n;
      }
    }
  }

  log_debug("变更已应用", {{"report", debug_string(total)}});
  // The given paths are erased, not the folded ones, since both the hints and the pending rows are
  // keyed by the path as it was hinted.
  for (const auto& p : given) hints_.erase(p);
  if (auto done = store_.remove_pending(source_id_, given); !done) return std::unexpected(done.error());
  return total;
}

// The id returned is that of a moved row, otherwise nullopt, also for files created or updated.
// The tree comparison collects these ids in moved_, so finish_run does not treat the row as unseen
// and consider deleting it.
std::expected<std::optional<std::int64_t>, StoreError> LiveIndexer::apply_file(const tp::FileMeta& file,
                                                                               bool verify,
                                                                               LiveReport& report) {
  model::ItemMeta meta = model::ItemMeta::from_file(file);
  if (file.kind != EntryKind::File) {
    auto done = apply_name_only(meta, report);
    if (!done) return std::unexpected(done.error());
    return std::nullopt;
  }
  auto found = store_.find_by_uri(source_id_, meta.uri);
  if (!found) return std::unexpected(found.error());
  const auto write_meta = [&]() -> std::expected<void, StoreError> {
    auto ids = store_.upsert_items(source_id_, std::span(&meta, 1));
    if (!ids) return std::unexpected(ids.error());
    return {};
  };

  if (*found) {
    const model::Item& item = **found;
    const bool meta_changed =
        static_cast<std::uint64_t>(item.size) != file.size || item.modified_at != file.modified;
    // Same size and time leave only the content in question, and without verify or without a
    // stored hash there is nothing to compare it with.
    if (!meta_changed && (!verify || !item.content_hash)) return std::nullopt;
    std::optional<model::Hash> new_hash;
    if (item.content_hash) {
      auto h = hash_file(file.path);
      if (!h) {
        log_warn("读文件失败，按内容已变处理", {{"path", file.path.native()}, {"err", h.error().message()}});
      } else if (*h == *item.content_hash) {
        // The content is the same, so nothing is extracted again. A file touched from time 100 to
        // 200 with an equal hash gives updated 1 and requeued 0.
        if (!meta_changed) return std::nullopt;
        report.updated += 1;
        if (auto done = write_meta(); !done) return std::unexpected(done.error());
        return std::nullopt;
      } else {
        new_hash = *h;
      }
    }
    report.updated += 1;
    // Size and time are written last, after the reset, the queue entry and the hash. If one of
    // these steps fails, the row still holds the old values and a later comparison sees the file
    // as changed.
    if (auto done = store_.reset_level(item.id); !done) return std::unexpected(done.error());
    if (auto done = store_.enqueue(item.id, 1, l1_priority(file)); !done)
      return std::unexpected(done.error());
    if (new_hash) {
      if (auto done = store_.set_content_hash(item.id, *new_hash); !done)
        return std::unexpected(done.error());
    }
    report.requeued += 1;
    if (auto done = write_meta(); !done) return std::unexpected(done.error());
    return std::nullopt;
  }

  // No row has this URI, so the file is either new or moved here. Without an inode a move cannot
  // be recognised and the file is taken as new.
  if (file.inode) {
    auto moved = try_rename(file, meta, report);
    if (!moved) return moved;
    if (*moved) return moved;
  }

  auto ids = store_.upsert_items(source_id_, std::span(&meta, 1));
  if (!ids) return std::unexpected(ids.error());
  if (auto done = store_.enqueue(ids->front(), 1, l1_priority(file)); !done)
    return std::unexpected(done.error());
  report.created += 1;
  if (auto done = ensure_parent_folders(file.path, report); !done) return std::unexpected(done.error());
  return std::nullopt;
}

// An inode alone proves no move, because file systems give freed numbers to new files. The old
// path must no longer hold that inode, the size must match, and then the hash or, without one, the
// modification time. A row without hash, of size 10 and time 100, matches a file with 10 and 100
// but not one with 10 and 105.
std::expected<std::optional<std::int64_t>, StoreError> LiveIndexer::try_rename(const tp::FileMeta& file,
                                                                               const model::ItemMeta& meta,
                                                                               LiveReport& report) {
  auto cand = store_.find_by_inode(source_id_, static_cast<std::int64_t>(*file.inode));
  if (!cand) return std::unexpected(cand.error());
  if (!*cand) return std::nullopt;
  const model::Item& item = **cand;
  if (item.uri == meta.uri) return std::nullopt;
  if (auto old = model::uri_to_path(item.uri)) {
    auto st = tp::status_nofollow(*old);
    if (st && st->inode == *file.inode) return std::nullopt;  // a hard link: the old file is still there
  }
  if (static_cast<std::uint64_t>(item.size) != file.size) return std::nullopt;
  if (item.content_hash) {
    auto h = hash_file(file.path);
    // A file that cannot be read counts as no match: it is indexed as new instead of inheriting a
    // row whose content was not confirmed.
    if (!h || *h != *item.content_hash) return std::nullopt;
  } else if (item.modified_at != file.modified) {
    return std::nullopt;
  }
  // The row takes its new URI before the metadata is written under that URI, so the write meets
  // the moved row. The item keeps its id and is not queued again.
  if (auto done = store_.rename(item.id, meta.uri, meta.title); !done) return std::unexpected(done.error());
  auto ids = store_.upsert_items(source_id_, std::span(&meta, 1));
  if (!ids) return std::unexpected(ids.error());
  report.renamed += 1;
  if (auto done = ensure_parent_folders(file.path, report); !done) return std::unexpected(done.error());
  return item.id;
}

// Folders and packages are stored by name only: a new row is set to Unsupported and nothing is
// queued for it.
std::expected<void, StoreError> LiveIndexer::apply_name_only(const model::ItemMeta& meta,
                                                             LiveReport& report) {
  auto found = store_.find_by_uri(source_id_, meta.uri);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    auto ids = store_.upsert_items(source_id_, std::span(&meta, 1));
    if (!ids) return std::unexpected(ids.error());
    if (auto done = store_.set_state(ids->front(), model::ItemState::Unsupported); !done) return done;
    report.created += 1;
    if (auto path = model::uri_to_path(meta.uri)) return ensure_parent_folders(*path, report);
    return {};
  }
  const model::Item& item = **found;
  // Kind and title count as well as time and size, so a folder that has become a package is
  // rewritten. A row equal in all four is not written.
  if (item.modified_at == meta.modified_at && static_cast<std::uint64_t>(item.size) == meta.size &&
      item.title == meta.title && item.kind == meta.kind) {
    return {};
  }
  auto ids = store_.upsert_items(source_id_, std::span(&meta, 1));
  if (!ids) return std::unexpected(ids.error());
  report.updated += 1;
  return {};
}

// Climbs from the path to the root collecting folders without a row, then creates them from the
// top down. For "/r/a/b/c.txt" with nothing stored it collects "/r/a/b" and "/r/a", and creates
// "/r/a" first.
std::expected<void, StoreError> LiveIndexer::ensure_parent_folders(const fs::path& path, LiveReport& report) {
  std::vector<std::string> missing;
  std::string cur = path.native();
  for (;;) {
    auto parent = tp::path::parent(cur);
    if (!parent) break;
    cur = std::string(*parent);
    if (tp::path::equal(cur, root_) || !tp::path::starts_with(cur, root_)) break;
    auto found = store_.find_by_uri(source_id_, model::file_uri(cur));
    if (!found) return std::unexpected(found.error());
    // A stored folder is taken as proof that the folders above it are stored too, which keeps the
    // usual case to one lookup.
    if (*found) break;
    missing.push_back(cur);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto st = tp::status_nofollow(*it);
    // The folder may have gone or changed since the file was read. That is no error; it simply
    // gets no row.
    if (!st || !st->is_dir()) continue;
    if (rules_.excludes_entry(root_, *it, true)) continue;
    const model::ItemMeta meta = model::ItemMeta::from_file(tp::file_meta(*it, *st));
    auto found = store_.find_by_uri(source_id_, meta.uri);
    if (!found) return std::unexpected(found.error());
    if (*found) continue;
    auto ids = store_.upsert_items(source_id_, std::span(&meta, 1));
    if (!ids) return std::unexpected(ids.error());
    if (auto done = store_.set_state(ids->front(), model::ItemState::Unsupported); !done) return done;
    report.created += 1;
  }
  return {};
}

}  // namespace tavo_core::index::live
