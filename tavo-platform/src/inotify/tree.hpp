// The folder tree behind one inotify watch: which kernel watch stands for which folder, and how a
// raw inotify event becomes a `Change`.
//
// Folders are kept in two maps: watch descriptor -> folder (to name an event's path) and folder
// path -> watch descriptor (to find and drop the watches of a subtree that was moved away; the
// ordered map makes a subtree one contiguous key range). Paths are in the caller's form: the root
// as given, joined with the names the kernel reports, so a root given through a symbolic link is
// reported through that link.
//
// The tree does no I/O of its own beyond adding watches and listing new folders; the reader thread
// feeds it what it reads from the descriptor. The system calls go through `Sys` so tests can make
// the watch limit run out.
//
// A root is known by its identity (device and inode, links followed) as well as its path: a
// rename of a folder above the root, a symbolic link pointed elsewhere or a file system mounted
// over the root sends no event at all, yet the root's path then leads somewhere else. The reader
// checks the identity every second and whenever the root's own watch reports a move or removal;
// a root whose path no longer leads to the watched folder is dropped and looked for again.
//
// A folder that cannot be watched for want of permission (a locked folder, mode 000) is kept in a
// list; when an attribute change is reported for it or for a folder above it, its watch is tried
// again, and once it is in place its subtree is rescanned.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavo_platform/watch.hpp"

namespace tavo_platform::inotify {

inline constexpr std::string_view kLogTarget = "tavo_platform::inotify";

// What every folder watch asks for. Attribute changes count as modifications of files (as a
// metadata change does elsewhere); moves of a folder's own entries arrive as MOVED_FROM/MOVED_TO.
// Attribute changes of folders are what tells us that a locked folder has been opened.
inline constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                            IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK |
                                            IN_ONLYDIR;

// The system calls the tree makes.
struct Sys {
  int (*add_watch)(int fd, const char* path, std::uint32_t mask) = ::inotify_add_watch;
  int (*rm_watch)(int fd, int wd) = ::inotify_rm_watch;
};

// The next cursor of the process-wide event counter.
watch::Cursor next_cursor();
// The cursor of the latest event so far.
watch::Cursor current_cursor();

class WatchTree {
 public:
  WatchTree(int fd, std::vector<std::filesystem::path> roots,
            std::shared_ptr<const rules::ExcludeRules> rules, Sys sys = {});

  // Watches every root and the folders below it. Each root must be a folder (links followed);
  // the first that is not, or cannot be watched, is the error. Running out of watches is not an
  // error: it gives `RescanAll` in `out` and leaves the rest unwatched.
  std::expected<void, PlatformError> watch_roots(std::vector<watch::Event>& out);

  // Translates a buffer of whole inotify events, as read from the descriptor.
  void handle_buffer(std::span<const std::byte> buffer, std::vector<watch::Event>& out);

  // Translates one event; `name` is empty for events about a watched folder itself.
  void handle(int wd, std::uint32_t mask, std::string_view name, std::vector<watch::Event>& out);

  // Tries to watch again every root that vanished; `RescanAll` for each that is back.
  void retry_lost_roots(std::vector<watch::Event>& out);

  // Drops every watched root whose path no longer leads to the folder that was watched (moved,
  // replaced, mounted over, or its path gone), with `RescanAll` for each.
  void check_roots(std::vector<watch::Event>& out);

  bool has_lost_roots() const;
  std::size_t watch_count() const { return by_wd_.size(); }
  bool is_watched(const std::filesystem::path& folder) const { return by_path_.contains(folder.native()); }
  // Folders that could not be watched for want of permission, waiting to be opened.
  bool is_blocked(const std::filesystem::path& folder) const { return blocked_.contains(folder.native()); }

 private:
  struct Node {
    std::string path;
    std::size_t root = 0;
    bool is_root = false;
  };
  enum class AddResult { Added, Skipped, LimitReached, RootFailed };
  // Where a root's path led when it was watched.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
  };

  AddResult add_tree(const std::filesystem::path& top, std::size_t root, bool is_root,
                     std::vector<watch::Event>& out, int* root_errno = nullptr);
  void record(int wd, std::string path, std::size_t root, bool is_root);
  void forget(int wd);
  void drop_subtree(const std::string& path);
  void lose_root(std::size_t root, std::vector<watch::Event>& out);
  void watch_limit_reached(const std::string& path, std::vector<watch::Event>& out);
  bool excluded_folder(const std::filesystem::path& path) const;
  static std::optional<Identity> identity_of(const std::filesystem::path& root);
  bool root_in_place(std::size_t root) const;
  void retry_blocked(const std::filesystem::path& folder, std::size_t root, bool include_self,
                     std::vector<watch::Event>& out);
  void unblock_subtree(const std::string& path);

  int fd_;
  std::vector<std::filesystem::path> roots_;
  std::vector<bool> lost_;
  std::vector<Identity> identity_;  // per root, valid while it is not lost
  std::shared_ptr<const rules::ExcludeRules> rules_;
  Sys sys_;
  std::unordered_map<int, Node> by_wd_;
  std::map<std::string, int, std::less<>> by_path_;
  std::map<std::string, std::size_t, std::less<>> blocked_;  // folder -> its root
  bool limit_warned_ = false;
};

// Folds repeats within one delivery: of identical changes to one path with no other change to
// that path in between, only the last is kept (so cursors stay in ascending order). Repeated
// `RescanAll`s fold the same way.
std::vector<watch::Event> coalesce(std::vector<watch::Event> events);

}  // namespace tavo_platform::inotify
