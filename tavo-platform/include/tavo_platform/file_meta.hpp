// File metadata: the record every enumerator yields and the live indexer builds, the status
// queries it is built from, and the small per-path probes (folder size, free space, cloud
// placeholders).
//
// Everything here is stateless and safe to call from any thread. None of the probes reports an
// error: a path that cannot be read answers 0, none or false, as documented per function.
//
// Times are whole seconds since 1970-01-01 UTC with the fraction dropped. A time before 1970
// counts as unknown: 0 for `modified`, none for `created` and `accessed`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tavo_platform/error.hpp"

struct stat;
struct statx;

namespace tavo_platform {

// What an entry is. `File` is anything that is not a folder (the enumerators only ever produce
// regular files); `Package` is a folder that rules::is_package_path recognises as a document
// package. Where a consumer asks "is it a folder", `Dir` and `Package` answer alike.
enum class EntryKind { File, Dir, Package };

// The type bits of a status record.
enum class FileType { Regular, Directory, Symlink, Other };

// A time as the file system reports it: seconds since 1970 (negative before) and nanoseconds.
struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

// One status query's answer (lstat or stat). Times the file system does not keep are none;
// on Linux the birth time comes from statx and is none where the file system has none.
struct FileStatus {
  FileType type = FileType::Other;
  std::uint32_t mode = 0;  // st_mode, type bits included
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  std::optional<FileTime> modified;
  std::optional<FileTime> accessed;
  std::optional<FileTime> created;

  bool is_dir() const { return type == FileType::Directory; }
  bool is_regular() const { return type == FileType::Regular; }

  static FileStatus from_stat(const struct stat& st);    // no birth time
  static FileStatus from_statx(const struct statx& st);  // fields outside stx_mask are none
  bool operator==(const FileStatus&) const = default;
};

// The status without following a final symbolic link (lstat), or following it (stat). The error is
// an Io error without subject: its text is the system's alone, the caller names the path.
std::expected<FileStatus, PlatformError> status_nofollow(const std::filesystem::path& p);
std::expected<FileStatus, PlatformError> status_follow(const std::filesystem::path& p);
// The same relative to an open folder (`dir_fd`, or AT_FDCWD), for walkers that hold one.
std::expected<FileStatus, PlatformError> status_at(int dir_fd, const char* name, bool follow_links);

// One enumerated entry.
struct FileMeta {
  std::filesystem::path path;  // as the enumerator or caller supplied it
  // A file's size; for a package the total of dir_size; 0 for any other folder.
  std::uint64_t size = 0;
  std::int64_t modified = 0;             // 0 when unknown or before 1970
  std::optional<std::int64_t> created;   // none when unknown or before 1970
  std::optional<std::int64_t> accessed;  // none when unknown or before 1970
  std::optional<std::uint64_t> inode;    // always present when built by file_meta
  EntryKind kind = EntryKind::File;

  // Identical to file_meta().
  static FileMeta from_metadata(std::filesystem::path path, const FileStatus& st);

  // The file name of `path` as text, invalid UTF-8 replaced by U+FFFD; empty when the path has
  // no file name (a root, or a path ending in "..").
  std::string file_name_lossy() const;

  bool is_dir() const { return kind != EntryKind::File; }
  bool operator==(const FileMeta&) const = default;
};

// Builds the record for `path` from its status (the enumerators pass the status without
// following links). Reads the file system only for a package, through dir_size.
FileMeta file_meta(std::filesystem::path path, const FileStatus& st);

// Total size in bytes of the regular files below `p`, depth first, symbolic links never
// followed or counted, no depth limit. Folders and entries that cannot be read are skipped
// silently; 0 for a missing or unreadable path.
std::uint64_t dir_size(const std::filesystem::path& p);

// Bytes available to unprivileged users on the file system holding `p` (statvfs); none when
// the path holds a NUL byte or cannot be queried.
std::optional<std::uint64_t> disk_free(const std::filesystem::path& p);

// Whether `p` is a cloud placeholder whose contents are not on this disk. Linux file systems
// have no such placeholders, so this is always false.
bool is_cloud_only(const std::filesystem::path& p);

}  // namespace tavo_platform
