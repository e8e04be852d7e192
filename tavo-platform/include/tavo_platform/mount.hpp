// Which file system holds a folder, so that a root whose file system was unmounted can be told
// from a root whose files were deleted: on Linux the mount point stays behind as an empty folder
// of the parent file system, and comparing it with the index would delete every item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavo_platform::mount {

// The identity of the file system a path sits on: its device number, its mount id (0 where the
// kernel does not report one) and its file-system type (statfs f_type); and whether the path is
// itself a mount point (the root of that file system's mount).
struct FsIdentity {
  std::uint64_t device = 0;
  std::uint64_t mount_id = 0;
  std::uint64_t fs_type = 0;
  bool mount_point = false;
  // The same file system (the mount-point flag plays no part).
  bool same_fs(const FsIdentity& o) const {
    return device == o.device && mount_id == o.mount_id && fs_type == o.fs_type;
  }
  bool operator==(const FsIdentity&) const = default;

  // "device:mount_id:fs_type:mount_point" in decimal; `parse` reads it back (none for anything
  // else).
  std::string to_text() const;
  static std::optional<FsIdentity> parse(std::string_view text);
};

// The identity of the file system holding `path` (links not followed); none when it cannot be
// examined.
std::optional<FsIdentity> fs_identity(const std::filesystem::path& path);

// Whether `path` sits on the same file system as its parent folder: true for an ordinary folder,
// false for a mount point whose file system is mounted. None when either cannot be examined.
std::optional<bool> on_parent_fs(const std::filesystem::path& path);

}  // namespace tavo_platform::mount
