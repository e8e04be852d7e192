// Status queries and the FileMeta record built from them.
//
// statx is preferred over stat because it is the only Linux call that reports a birth time;
// where the kernel or a sandbox refuses it (ENOSYS, or EPERM from an old seccomp profile) the
// query falls back to fstatat and the birth time is none.
#include "tavo_platform/file_meta.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "tavo_platform/path.hpp"
#include "tavo_platform/rules/package.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_platform {

namespace {

FileType type_of_mode(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileType::Regular;
    case S_IFDIR:
      return FileType::Directory;
    case S_IFLNK:
      return FileType::Symlink;
    default:
      return FileType::Other;
  }
}

FileTime from_timespec(const struct timespec& ts) {
  return FileTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// A successful statx may still leave out single fields, a birth time above all, so the mask bit
// decides whether the timestamp means anything.
std::optional<FileTime> from_statx_time(const struct statx& st, unsigned int bit,
                                        const struct statx_timestamp& ts) {
  if ((st.stx_mask & bit) == 0) return std::nullopt;
  return FileTime{ts.tv_sec, ts.tv_nsec};
}

// Whole seconds since 1970, or none for a missing time or one before 1970. tv_sec is the floor
// of the time (nanoseconds are never negative), so a negative tv_sec means "before 1970".
std::optional<std::int64_t> unix_seconds(const std::optional<FileTime>& t) {
  // Half a second before 1970 is stored as sec -1 with 500000000 ns, so testing the seconds alone
  // is enough.
  if (!t || t->sec < 0) return std::nullopt;
  return t->sec;
}

// The one status query behind the path and descriptor variants: `name` is resolved against
// `dir_fd`, or the working directory for AT_FDCWD. Both calls get the same link flag, so the
// fallback answers about the same object.
std::expected<FileStatus, PlatformError> query(int dir_fd, const char* name, bool follow) {
  const int nofollow = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  struct statx sx;
  if (::statx(dir_fd, name, nofollow, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    return FileStatus::from_statx(sx);
  }
  // Any other errno is about the path itself, such as ENOENT, and is returned without a second
  // call.
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(PlatformError::io(errno));
  struct stat st;
  if (::fstatat(dir_fd, name, &st, nofollow) != 0) {
    return std::unexpected(PlatformError::io(errno));
  }
  return FileStatus::from_stat(st);
}

}  // namespace

FileStatus FileStatus::from_stat(const struct stat& st) {
  FileStatus out;
  out.mode = st.st_mode;
  out.type = type_of_mode(st.st_mode);
  // A negative size would wrap to a huge unsigned value, so it counts as 0.
  out.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  out.inode = st.st_ino;
  out.device = st.st_dev;
  out.modified = from_timespec(st.st_mtim);
  out.accessed = from_timespec(st.st_atim);
  return out;
}

FileStatus FileStatus::from_statx(const struct statx& st) {
  FileStatus out;
  out.mode = st.stx_mode;
  // Type and size are used only when the mask vouches for them; without its bit an entry is Other,
  // hence neither walked nor summed by dir_size.
  out.type = (st.stx_mask & STATX_TYPE) ? type_of_mode(st.stx_mode) : FileType::Other;
  out.size = (st.stx_mask & STATX_SIZE) ? st.stx_size : 0;
  out.inode = st.stx_ino;
  // Packs the two halves into one dev_t, the form st_dev has, so both builders fill `device`
  // alike.
  out.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  out.modified = from_statx_time(st, STATX_MTIME, st.stx_mtime);
  out.accessed = from_statx_time(st, STATX_ATIME, st.stx_atime);
  out.created = from_statx_time(st, STATX_BTIME, st.stx_btime);
  return out;
}

std::expected<FileStatus, PlatformError> status_nofollow(const std::filesystem::path& p) {
  return query(AT_FDCWD, p.c_str(), false);
}

std::expected<FileStatus, PlatformError> status_follow(const std::filesystem::path& p) {
  return query(AT_FDCWD, p.c_str(), true);
}

std::expected<FileStatus, PlatformError> status_at(int dir_fd, const char* name, bool follow_links) {
  return query(dir_fd, name, follow_links);
}

// Costs one status record for most entries, but a package folder has its whole tree read by
// dir_size. Whatever is not a directory becomes a File, a symbolic link included when its status
// was taken without following.
FileMeta file_meta(std::filesystem::path path, const FileStatus& st) {
  FileMeta m;
  if (st.is_dir()) {
    if (rules::is_package_path(path)) {
      m.size = dir_size(path);
      m.kind = EntryKind::Package;
    } else {
      m.kind = EntryKind::Dir;
    }
  } else {
    m.size = st.size;
    m.kind = EntryKind::File;
  }
  // A missing or pre-1970 modification time becomes 0, while created and accessed keep none as a
  // distinct answer.
  m.modified = unix_seconds(st.modified).value_or(0);
  m.created = unix_seconds(st.created);
  m.accessed = unix_seconds(st.accessed);
  m.inode = st.inode;
  // Moved last, because the package check and dir_size above still read `path`.
  m.path = std::move(path);
  return m;
}

FileMeta FileMeta::from_metadata(std::filesystem::path path, const FileStatus& st) {
  return file_meta(std::move(path), st);
}

std::string FileMeta::file_name_lossy() const {
  auto name = path::file_name(path);
  return name ? utf8::to_lossy(*name) : std::string();
}

// Sums the apparent sizes of the regular files below `p`. Folders wait on an explicit stack, so
// deep trees use no recursion and only one directory is open at a time. What cannot be opened or
// queried is skipped, which makes the result a lower bound; a file with two hard links in the tree
// counts twice.
std::uint64_t dir_size(const std::filesystem::path& p) {
  std::uint64_t total = 0;
  std::vector<std::string> stack{p.native()};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    // From here the DIR owns the descriptor and closedir closes it; only when fdopendir fails does
    // `fd` still need its own close.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), &::closedir);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(d.get())) {
      std::string_view name(e->d_name);
      // Following these two would queue the same folder again, or climb out of the tree.
      if (name == "." || name == "..") continue;
      // Links are not followed, so they add nothing and cannot lead the walk into a cycle.
      auto st = query(fd, e->d_name, false);
      if (!st) continue;
      if (st->is_regular()) {
        total += st->size;
      } else if (st->is_dir()) {
        stack.push_back(path::join(dir, name));
      }
    }
  }
  return total;
}

std::optional<std::uint64_t> disk_free(const std::filesystem::path& p) {
  // c_str() would end at an embedded NUL and the query would answer for a different, shorter path.
  if (p.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail counts what unprivileged users may still use, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000. Widening first keeps the product in 64 bits.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

// Answers false for every path without looking at it.
bool is_cloud_only(const std::filesystem::path& /*p*/) {
  return false;
}

}  // namespace tavo_platform
