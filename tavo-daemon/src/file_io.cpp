/*
 * Reads small files whole, opens files for appending and creates private folders, reporting
 * failures as error codes taken from errno. The two open functions check the type on the open
 * descriptor, so the file tested is the file used. On success open_append() hands the descriptor
 * to the caller, who must close it; every failure path closes it here.
 */
#include "file_io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavo_daemon {

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) < 0) {
    // Saved before close(), which may overwrite errno.
    auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::error_code(EISDIR, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  }
  // Refuses an oversized file before reading any of it; exactly `max_bytes` is still accepted.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(std::error_code(EFBIG, std::generic_category()));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = last_error();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {  // grew while being read
      ::close(fd);
      return std::unexpected(std::error_code(EFBIG, std::generic_category()));
    }
  }
  ::close(fd);
  return out;
}

std::expected<int, std::error_code> open_append(const std::filesystem::path& path, mode_t mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    const int err = errno ? errno : EINVAL;
    ::close(fd);
    return std::unexpected(std::error_code(S_ISREG(st.st_mode) ? err : EINVAL, std::generic_category()));
  }
  return fd;
}

std::error_code create_private_dirs(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  // stat() follows links, so a link to a folder counts as present. An existing folder keeps its
  // mode.
  if (::stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : std::error_code(ENOTDIR, std::generic_category());
  }
  const auto parent = folder.parent_path();
  // Parents come first: for "/a/b/c" with only "/a" present, "/a/b" is made and then "c". An empty
  // parent ends the recursion for relative paths.
  if (!parent.empty() && parent != folder) {
    if (auto ec = create_private_dirs(parent)) return ec;
  }
  // EEXIST means that someone else created the entry after the stat() above, which is accepted.
  if (::mkdir(folder.c_str(), 0700) < 0 && errno != EEXIST) return last_error();
  return {};
}

}  // namespace tavo_daemon
