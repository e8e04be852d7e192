// The directory-walk enumerator: lists a tree on several threads, applying the exclusion rules
// as it goes, so nothing below an excluded folder is ever looked at.
//
// Guarantees of every walk:
//   - symbolic links are never followed and never reported, the root included (a root that is
//     a link gives an empty listing); sockets, devices and pipes are not reported either;
//   - a folder's record comes before the records of its contents; beyond that the order is not
//     defined;
//   - the root always passes the folder rules (a root named node_modules is still walked);
//   - a document package is reported once, with the total size of its contents, and not
//     entered;
//   - file-system boundaries are not a stop, and no ignore files are read;
//   - memory stays bounded: records wait in a channel of 4096, and walkers block when it is full;
//   - dropping the stream makes every walker thread stop at its next hand-over, including those
//     blocked on the full channel.
// Entries whose type the directory listing does not give (DT_UNKNOWN, on some network and
// older file systems) are typed by their status without following links.
#pragma once

#include <filesystem>
#include <memory>

#include "tavo_platform/enumerator.hpp"
#include "tavo_platform/rules.hpp"

namespace tavo_platform::walk {

class WalkEnumerator final : public Enumerator {
 public:
  explicit WalkEnumerator(std::shared_ptr<const rules::ExcludeRules> rules) : rules_(std::move(rules)) {}
  explicit WalkEnumerator(rules::ExcludeRules rules)
      : rules_(std::make_shared<const rules::ExcludeRules>(std::move(rules))) {}

  // Starts a detached "tavo-walk" thread with 2 to 8 walker threads (the available parallelism,
  // clamped) and returns at once. Failing to start that thread ends the process: an empty
  // listing would read as "every file was deleted".
  Stream<FileMeta> enumerate(const std::filesystem::path& root) const override;
  // Folders whose opening or listing fails (the root included) are added to `unlisted`.
  Stream<FileMeta> enumerate_noting(const std::filesystem::path& root,
                                    std::shared_ptr<UnlistedFolders> unlisted) const override;

  const std::shared_ptr<const rules::ExcludeRules>& rules() const { return rules_; }

 private:
  std::shared_ptr<const rules::ExcludeRules> rules_;
};

// The number of walker threads a walk uses on this machine.
unsigned walker_threads();

}  // namespace tavo_platform::walk
