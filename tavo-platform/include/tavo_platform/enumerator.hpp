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

#include "tavo_platform/file_meta.hpp"
#include "tavo_platform/rules.hpp"
#include "tavo_platform/stream.hpp"

namespace tavo_platform {

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual Stream<FileMeta> enumerate(const std::filesystem::path& root) const = 0;
};

// The enumerator the service installs: the index-backed enumerator over `rules`, which falls
// back to the directory walk wherever the index cannot serve (always, on a machine without the
// index tool).
std::unique_ptr<Enumerator> default_enumerator(rules::ExcludeRules rules);

}  // namespace tavo_platform
