// Translation of inotify events into changes, and the bookkeeping of per-folder watches.
//
// Kernel facts this relies on:
//   - A watch descriptor names one folder; events about entries carry the entry's name, events
//     about the folder itself (DELETE_SELF, MOVE_SELF, UNMOUNT, IGNORED) carry none.
//   - IN_IGNORED follows the end of every watch, whether we removed it or the folder went away;
//     events still queued for a descriptor we already dropped are simply unknown and skipped.
//   - Adding a watch for a folder that is already watched answers the existing descriptor.
//   - Descriptors are handed out cyclically, so a dropped one is not reused while its stale events
//     may still be in the queue.
//   - A watch follows its folder's inode, not its path: a rename of a folder above a root reports
//     nothing, and the root's events keep coming under the old path. Only the root's identity
//     (device and inode of what its path leads to) shows that.
//   - Watching a folder needs read permission on it; a chmod of a folder is reported as IN_ATTRIB
//     by the watch of the folder around it (and by its own watch, if it has one).
#include "inotify/tree.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tavo_platform/log.hpp"
#include "tavo_platform/rules.hpp"

namespace tavo_platform::inotify {

namespace fs = std::filesystem;
using watch::Event;
namespace change = watch::change;

namespace {

// Plays the part of the system's event counter: one per process, shared by every watch, so the
// cursors of all streams of the process are ordered against each other.
std::atomic<watch::Cursor> g_event_counter{0};

void emit(std::vector<Event>& out, watch::Change change) {
  out.push_back(Event{std::move(change), next_cursor()});
}

// Whether a directory entry is a folder, without following links.
bool entry_is_folder(const fs::path& parent, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  if (::lstat((parent / entry.d_name).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// The names of the subfolders of `dir` (nothing when it cannot be listed: it may be gone already,
// or unreadable, and either way the consumer's comparison has the last word).
std::vector<std::string> subfolder_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return names;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry_is_folder(dir, *entry)) names.emplace_back(name);
  }
  ::closedir(handle);
  return names;
}

}  // namespace

std::optional<WatchTree::Identity> WatchTree::identity_of(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

watch::Cursor next_cursor() {
  return g_event_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

watch::Cursor current_cursor() {
  return g_event_counter.load(std::memory_order_relaxed);
}

WatchTree::WatchTree(int fd, std::vector<fs::path> roots, std::shared_ptr<const rules::ExcludeRules> rules,
                     Sys sys)
    : fd_(fd),
      roots_(std::move(roots)),
      lost_(roots_.size(), false),
      identity_(roots_.size()),
      rules_(std::move(rules)),
      sys_(sys) {}

std::expected<void, PlatformError> WatchTree::watch_roots(std::vector<Event>& out) {
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    const fs::path& root = roots_[i];
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      return std::unexpected(PlatformError::io(errno, root.native()));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(PlatformError::io(ENOTDIR, root.native()));
    // Taken before the watch is added: if the path is replaced in between, the identity no longer
    // matches and the next check watches the root again, rather than keeping a watch on the
    // wrong folder that no check would notice.
    identity_[i] = Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    int err = 0;
    const AddResult result = add_tree(roots_[i], i, true, out, &err);
    if (result == AddResult::RootFailed) {
      return std::unexpected(PlatformError::io(err, roots_[i].native()));
    }
    if (result == AddResult::LimitReached && !by_path_.contains(roots_[i].native())) {
      lost_[i] = true;  // looked for again once watches are free
    }
  }
  return {};
}

bool WatchTree::excluded_folder(const fs::path& path) const {
  return rules_ != nullptr && rules_->is_excluded_dir(path);
}

// Depth first from `top`: each folder is watched before it is listed, so an entry made while we
// list is either listed or reported by the new watch (or both; the consumer's comparison
// absorbs repeats).
WatchTree::AddResult WatchTree::add_tree(const fs::path& top, std::size_t root, bool is_root,
                                         std::vector<Event>& out, int* root_errno) {
  std::vector<fs::path> stack{top};
  bool first = true;
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    const bool this_is_root = first && is_root;
    // A root may be reached through a symbolic link; anything below it may not.
    const std::uint32_t mask = this_is_root ? kWatchMask : (kWatchMask | IN_DONT_FOLLOW);
    const int wd = sys_.add_watch(fd_, dir.c_str(), mask);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOSPC) {
        watch_limit_reached(dir.native(), out);
        return AddResult::LimitReached;
      }
      if (first && this_is_root) {
        if (root_errno != nullptr) *root_errno = err;
        return AddResult::RootFailed;
      }
      // A locked folder waits for the attribute change that opens it.
      if (err == EACCES || err == EPERM) blocked_.insert_or_assign(dir.native(), root);
      log::debug(kLogTarget, "无法监听文件夹", {{"path", dir.native()}, {"err", std::strerror(err)}});
      if (first) return AddResult::Skipped;
      continue;
    }
    first = false;
    blocked_.erase(dir.native());
    record(wd, dir.native(), root, this_is_root);
    for (std::string& name : subfolder_names(dir)) {
      fs::path child = dir / name;
      if (!excluded_folder(child)) stack.push_back(std::move(child));
    }
  }
  return AddResult::Added;
}

void WatchTree::record(int wd, std::string path, std::size_t root, bool is_root) {
  auto [it, inserted] = by_wd_.try_emplace(wd);
  if (!inserted) {
    // The same folder reached twice (overlapping roots, a bind mount): keep the first name.
    if (it->second.path == path) it->second.is_root = it->second.is_root || is_root;
    return;
  }
  it->second = Node{path, root, is_root};
  // A stale entry for this path (a folder replaced before its IN_IGNORED arrived) is overwritten;
  // `forget` only erases the path entry that still points at its own descriptor.
  by_path_.insert_or_assign(std::move(path), wd);
}

void WatchTree::forget(int wd) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  auto path_it = by_path_.find(it->second.path);
  if (path_it != by_path_.end() && path_it->second == wd) by_path_.erase(path_it);
  by_wd_.erase(it);
}

// Drops the watches of `path` and of every folder below it: after a move their names are wrong,
// and the folder's new place (if it is still inside a root) is watched afresh.
void WatchTree::drop_subtree(const std::string& path) {
  std::vector<int> doomed;
  if (auto it = by_path_.find(path); it != by_path_.end()) doomed.push_back(it->second);
  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  for (auto it = by_path_.lower_bound(prefix);
       it != by_path_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    doomed.push_back(it->second);
  }
  for (int wd : doomed) {
    auto node = by_wd_.find(wd);
    if (node != by_wd_.end() && node->second.is_root) continue;  // a root is never dropped here
    sys_.rm_watch(fd_, wd);
    forget(wd);
  }
}

// Forgets the locked folders at and below `path` (it was deleted or moved away).
void WatchTree::unblock_subtree(const std::string& path) {
  blocked_.erase(path);
  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  auto it = blocked_.lower_bound(prefix);
  while (it != blocked_.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = blocked_.erase(it);
}

// An attribute of `folder` changed: it, or a locked folder below it, may have been opened. Each
// candidate that can now be watched is watched with its subtree and rescanned, since files may
// have been made in it while it was locked. `include_self` also tries `folder` itself when it is
// not watched (it may have been locked before any watch saw it).
void WatchTree::retry_blocked(const fs::path& folder, std::size_t root, bool include_self,
                              std::vector<Event>& out) {
  std::vector<std::pair<std::string, std::size_t>> candidates;
  if (include_self && !by_path_.contains(folder.native())) candidates.emplace_back(folder.native(), root);
  std::string prefix = folder.native();
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  for (auto it = blocked_.lower_bound(prefix);
       it != blocked_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    candidates.emplace_back(it->first, it->second);
  }
  // In path order, so a folder comes before those below it, which its own tree then covers.
  for (auto& [path, owner] : candidates) {
    blocked_.erase(path);
    if (by_path_.contains(path) || lost_[owner]) continue;
    if (add_tree(path, owner, false, out) == AddResult::Added) {
      log::debug(kLogTarget, "文件夹已可读，开始监听", {{"path", path}});
      emit(out, change::RescanSubtree{path});
    }
  }
}

// The root itself is gone, moved, or its file system unmounted: every watch of that root now
// names the wrong place or nothing. Drop them all and look for the root again later.
void WatchTree::lose_root(std::size_t root, std::vector<Event>& out) {
  if (!lost_[root]) {
    lost_[root] = true;
    log::info(kLogTarget, "监听的根目录已不在原处，等待其重新出现", {{"root", roots_[root].native()}});
  }
  std::vector<int> doomed;
  for (const auto& [wd, node] : by_wd_) {
    if (node.root == root) doomed.push_back(wd);
  }
  for (int wd : doomed) {
    sys_.rm_watch(fd_, wd);
    forget(wd);
  }
  for (auto it = blocked_.begin(); it != blocked_.end();) {
    it = it->second == root ? blocked_.erase(it) : std::next(it);
  }
  emit(out, change::RescanAll{});
}

bool WatchTree::root_in_place(std::size_t root) const {
  return identity_of(roots_[root]) == identity_[root];
}

void WatchTree::check_roots(std::vector<Event>& out) {
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (!lost_[i] && !root_in_place(i)) lose_root(i, out);
  }
}

void WatchTree::watch_limit_reached(const std::string& path, std::vector<Event>& out) {
  if (!limit_warned_) {
    limit_warned_ = true;
    log::warn(kLogTarget,
              "inotify 监听数已达上限，部分文件夹的变化将无法即时发现；请调大 "
              "fs.inotify.max_user_watches（sysctl）",
              {{"path", path}});
  }
  emit(out, change::RescanAll{});
}

void WatchTree::retry_lost_roots(std::vector<Event>& out) {
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (!lost_[i]) continue;
    const std::optional<Identity> identity = identity_of(roots_[i]);  // before the watch, as above
    if (!identity) continue;
    identity_[i] = *identity;
    std::vector<Event> added;
    const AddResult result = add_tree(roots_[i], i, true, added);
    if (result == AddResult::RootFailed || result == AddResult::Skipped) continue;
    if (!by_path_.contains(roots_[i].native())) continue;  // still no room for the root itself
    lost_[i] = false;
    log::info(kLogTarget, "根目录已重新出现，恢复监听", {{"root", roots_[i].native()}});
    for (auto& event : added) out.push_back(std::move(event));
    emit(out, change::RescanAll{});
  }
}

bool WatchTree::has_lost_roots() const {
  for (bool lost : lost_) {
    if (lost) return true;
  }
  return false;
}

void WatchTree::handle_buffer(std::span<const std::byte> buffer, std::vector<Event>& out) {
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= buffer.size()) {
    inotify_event header{};
    std::memcpy(&header, buffer.data() + offset, sizeof header);
    const std::size_t name_at = offset + sizeof header;
    if (name_at + header.len > buffer.size()) break;  // the kernel never splits an event
    const char* name = reinterpret_cast<const char*>(buffer.data() + name_at);
    handle(header.wd, header.mask, std::string_view(name, ::strnlen(name, header.len)), out);
    offset = name_at + header.len;
  }
}

void WatchTree::handle(int wd, std::uint32_t mask, std::string_view name, std::vector<Event>& out) {
  if (mask & IN_Q_OVERFLOW) {
    emit(out, change::RescanAll{});
    return;
  }
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;  // a watch we already dropped
  const Node node = it->second;

  if (mask & (IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
    if (node.is_root && !lost_[node.root]) {
      // A root that was moved away and back still has its watches, but what happened while it
      // was away was named under a path that led elsewhere. Removal and unmounting end the
      // watch itself, whatever the path now leads to (a new folder may even reuse the inode).
      const bool only_moved = (mask & (IN_UNMOUNT | IN_DELETE_SELF | IN_IGNORED)) == 0;
      if (only_moved && root_in_place(node.root)) {
        emit(out, change::RescanAll{});
      } else {
        lose_root(node.root, out);
      }
    } else if (mask & IN_UNMOUNT) {
      emit(out, change::RescanAll{});
    }
    // A folder below a root that went away is reported by its parent's watch.
    if (mask & IN_IGNORED) forget(wd);
    return;
  }
  if (name.empty()) {
    // The watched folder's own attributes: a locked folder below it may have become reachable.
    if (mask & IN_ATTRIB) retry_blocked(node.path, node.root, false, out);
    return;
  }

  const fs::path path = fs::path(node.path) / name;
  const bool is_dir = (mask & IN_ISDIR) != 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    emit(out, change::Created{path});
    if (!is_dir || excluded_folder(path)) return;
    if (mask & IN_MOVED_TO) drop_subtree(path.native());
    if (add_tree(path, node.root, false, out) == AddResult::Added) {
      emit(out, change::RescanSubtree{path});
    }
  } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    emit(out, change::Deleted{path});
    if (!is_dir) return;
    if (mask & IN_MOVED_FROM) drop_subtree(path.native());
    unblock_subtree(path.native());
  } else if (is_dir) {
    // A folder's attributes changed: nothing to report about the folder, but it may just have
    // been opened (chmod) after being locked.
    if ((mask & IN_ATTRIB) && !excluded_folder(path)) retry_blocked(path, node.root, true, out);
  } else if (mask & (IN_MODIFY | IN_ATTRIB)) {
    emit(out, change::Modified{path});
  }
}

std::vector<Event> coalesce(std::vector<Event> events) {
  // Index of the last kept event per path; RescanAll is keyed by an empty path, which no event
  // with a path can have.
  std::unordered_map<std::string, std::size_t> last;
  std::vector<bool> keep(events.size(), true);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const fs::path* path = watch::change_path(events[i].change);
    if (path == nullptr && !std::holds_alternative<change::RescanAll>(events[i].change)) continue;
    const std::string key = path != nullptr ? path->native() : std::string();
    auto [it, inserted] = last.try_emplace(key, i);
    if (!inserted) {
      if (events[it->second].change == events[i].change) keep[it->second] = false;
      it->second = i;
    }
  }
  std::vector<Event> kept;
  kept.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(events[i]));
  }
  return kept;
}

}  // namespace tavo_platform::inotify
