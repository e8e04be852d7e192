// Listing every file and folder under a root.
//
// An enumeration is produced lazily by background threads and read as a Stream of FileMeta:
// each step blocks until the next record is ready, and the end of the stream means the listing
// is complete. The root itself is never one of the records. Enumerations never fail: what
// cannot be read is skipped (with a warning in the log), so the caller simply sees fewer records.
// Dropping the stream stops the threads behind it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tavo_platform/file_meta.hpp"
#include "tavo_platform/rules.hpp"
#include "tavo_platform/stream.hpp"

namespace tavo_platform {

// Folders an enumeration met but could not list (permission denied, an I/O error). Such a folder
// is not empty: a consumer comparing the listing with what it knows must keep what lies under it.
// Enumeration threads add to it while the consumer reads the stream; read it once the stream ends.
class UnlistedFolders {
 public:
  void add(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    dirs_.push_back(std::move(dir));
  }
  std::vector<std::filesystem::path> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(dirs_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual Stream<FileMeta> enumerate(const std::filesystem::path& root) const = 0;
  // The same listing, adding every folder that could not be listed to `unlisted`. An enumerator
  // that cannot tell (an index answers only what it knows) adds nothing.
  virtual Stream<FileMeta> enumerate_noting(const std::filesystem::path& root,
                                            std::shared_ptr<UnlistedFolders> unlisted) const {
    (void)unlisted;
    return enumerate(root);
  }
};

// The enumerator the service installs: the index-backed enumerator over `rules`, which falls
// back to the directory walk wherever the index cannot serve (always, on a machine without the
// index tool).
std::unique_ptr<Enumerator> default_enumerator(rules::ExcludeRules rules);

}  // namespace tavo_platform
