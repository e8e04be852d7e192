// The index-backed enumerator: asks a file-index tool (Spotlight's "mdfind") for every indexed
// item under the root instead of walking the whole tree, and takes the answers' status on
// several threads with par_stat. Each file system mounted below the root is asked separately.
// Wherever the index cannot serve (the tool is missing or fails, or knows nothing of the volume)
// the directory walk lists that volume instead; on a machine without the tool that is always.
//
// The tool is run with fixed argument vectors, one argument per item and never through a shell:
//   probe:   <program> -count -onlyin <volume> "kMDItemFSName == '*'"   (prints a count)
//   listing: <program> -0 -onlyin <volume> "kMDItemFSName == '*'"       (NUL-terminated paths)
// Standard input and standard error are /dev/null. The exclusion rules apply to the tool's
// answers exactly as to the walk's.
//
// Mounts come from /proc/self/mountinfo. A mount below the root is listed by its own query
// (only the outermost mounts inside a volume count for that volume; deeper ones are the inner
// volume's business) and its mount-point folder is reported once, from its own status.
//
// Dropping the stream kills the running listing tool at once and reaps it once the stat
// workers have let go of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_platform/enumerator.hpp"
#include "tavo_platform/rules.hpp"
#include "tavo_platform/walk.hpp"

namespace tavo_platform::spotlight {

// Owns a started child process: destroying it kills the process (SIGKILL) and waits for it,
// ignoring errors of both steps. `kill` may be called earlier; the wait stays with the
// destructor, so the process id can never be reused while this object exists.
class KillOnDrop {
 public:
  explicit KillOnDrop(pid_t pid) : pid_(pid) {}
  KillOnDrop(const KillOnDrop&) = delete;
  KillOnDrop& operator=(const KillOnDrop&) = delete;
  ~KillOnDrop();
  void kill() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

struct Options {
  std::filesystem::path program = "/usr/bin/mdfind";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
};

// Mount points listed in a mountinfo text, with its octal escapes ("\040" for a space) decoded.
std::vector<std::string> parse_mountinfo(std::string_view text);

// The mount points strictly below `resolved` (the root with links resolved), re-expressed below
// `root` (the caller's form), sorted component by component, without repeats.
std::vector<std::filesystem::path> mounts_under(
    const std::filesystem::path& resolved, const std::filesystem::path& root,
    const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

// The probe's count: the output as UTF-8 (invalid bytes replaced), trimmed, read as an unsigned
// decimal with an optional leading "+"; 0 for anything else or an overflow.
std::uint64_t parse_count(std::string_view output);

class SpotlightEnumerator final : public Enumerator {
 public:
  explicit SpotlightEnumerator(rules::ExcludeRules rules, Options options = {});

  // The root's volume and, after it, each volume mounted below the root.
  Stream<FileMeta> enumerate(const std::filesystem::path& root) const override;
  // Volumes the index cannot serve are walked noting their unlisted folders; the index's own
  // answers cannot tell, and add nothing.
  Stream<FileMeta> enumerate_noting(const std::filesystem::path& root,
                                    std::shared_ptr<UnlistedFolders> unlisted) const override;

  // One volume of the root's enumeration: `root` stays the caller's root for every exclusion
  // test; `volume` is the tree being listed; `mounts` is the root's mount list.
  Stream<FileMeta> enumerate_volume(const std::filesystem::path& root, const std::filesystem::path& volume,
                                    std::shared_ptr<const std::vector<std::filesystem::path>> mounts) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tavo_platform::spotlight
