// The Linux watcher: inotify behind the `watch::Watcher` interface.
//
// inotify watches single folders, not trees, so every watch keeps one kernel watch per folder of
// its roots (except folders the exclusion rules leave out, which is what keeps a home-folder root
// within the per-user watch limit) and adds one for every folder that appears later. It has no
// event history: `supports_replay` is false, a stored cursor is ignored and `ReplayDone` is the
// first pair of every stream. Where inotify cannot say exactly what happened the stream asks the
// consumer to compare instead:
//   - a folder that appears may already hold files by the time its watch is in place:
//     `Created` of the folder, then `RescanSubtree` of it;
//   - a folder that could not be watched for want of permission (locked) is opened later:
//     `RescanSubtree` of it once its watch is in place;
//   - the kernel queue overflowed, a root was deleted, moved or unmounted, its path no longer
//     leads to the watched folder (a folder above it renamed, a link pointed elsewhere, a mount
//     over it), or the per-user watch limit (fs.inotify.max_user_watches) ran out: `RescanAll`.
// A rename is reported as `Deleted` of the old path and `Created` of the new one. Every second
// each root's path is checked against the identity (device, inode) of the folder it led to when
// it was watched; a root that vanished or moved is looked for again at the same pace, and once
// its path leads to a folder again that folder is watched anew and `RescanAll` is sent.
//
// Each watch has one reader thread, which polls the inotify descriptor and an eventfd that the
// stream's guard signals; destroying the guard stops and joins the thread, so nothing is sent
// after it returns. Events are delivered at once after a quiet period; events that follow within
// the latency are held back and sent together, with repeats of the same change to the same path
// folded into the last one.
#pragma once

#include <chrono>
#include <memory>

#include "tavo_platform/watch.hpp"

namespace tavo_platform::inotify {

class InotifyWatcher final : public watch::Watcher {
 public:
  InotifyWatcher(std::chrono::nanoseconds latency, std::shared_ptr<const rules::ExcludeRules> rules);

  std::expected<watch::ChangeStream, PlatformError> watch(const std::vector<std::filesystem::path>& roots,
                                                          std::optional<watch::Cursor> since) override;

  // Always false: inotify keeps no history.
  bool supports_replay() const override { return false; }

  // A counter shared by every watch of the process; it only grows, and starts again with the
  // process (which is why no stored cursor is ever replayed).
  watch::Cursor current_cursor() const override;

  // The root's file system (its type, file-system id and device numbers); an error when the root
  // cannot be examined (links followed).
  std::expected<std::optional<std::string>, PlatformError> journal_id(
      const std::filesystem::path& root) const override;

  std::chrono::nanoseconds latency() const { return latency_; }

 private:
  std::chrono::nanoseconds latency_;
  std::shared_ptr<const rules::ExcludeRules> rules_;
};

}  // namespace tavo_platform::inotify
