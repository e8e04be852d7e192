#include "store/sqlite/db_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {
namespace {

namespace fs = std::filesystem;

StoreError io_error(const fs::path& path, int err) {
  const std::error_code code(err, std::system_category());
  return StoreError::io(code, path.string() + ": " + code.message());
}

StoreError io_error(const fs::path& path, int err, std::string_view what) {
  return StoreError::io(std::error_code(err, std::system_category()),
                        fmt::format("{}: {}", path.string(), what));
}

StoreError not_a_database(const fs::path& path, std::string_view why) {
  return StoreError::sqlite(SQLITE_NOTADB,
                            fmt::format("{}: not a database of this store ({}); the file was left as it "
                                        "is: move it aside to start a new index",
                                        path.string(), why));
}

StoreError damaged(const fs::path& path, std::string_view why) {
  return StoreError::sqlite(SQLITE_CORRUPT,
                            fmt::format("{}: the database is damaged ({}); it was left as it is: move "
                                        "it and its -wal and -shm files aside to start a new index",
                                        path.string(), why));
}

fs::path beside(const fs::path& path, const char* suffix) {
  return fs::path(path.native() + suffix);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A regular file opened without following a link, with what fstat said of it.
struct OpenFile {
  Fd fd;
  struct stat st;
};

// The refusal for anything at `path` that is not a regular file the owner may read and write.
std::optional<StoreError> refusal(const fs::path& path, mode_t mode) {
  if (S_ISLNK(mode))
    return io_error(path, ELOOP,
                    "is a symbolic link; the store opens only a regular file there and changed nothing");
  if (S_ISDIR(mode))
    return io_error(path, EISDIR,
                    "is a folder; the store opens only a regular file there and changed nothing");
  if (!S_ISREG(mode)) {
    return io_error(
        path, EINVAL,
        "is not a regular file (a FIFO, socket or device); the store opens only a regular file there and "
        "changed nothing");
  }
  if ((mode & 0600) != 0600) {
    return io_error(
        path, EACCES,
        fmt::format("its owner may not read and write it (mode {:03o}); it was left as it is", mode & 07777));
  }
  return std::nullopt;
}

// Nothing when the path is free.
std::expected<std::optional<OpenFile>, StoreError> open_regular(const fs::path& path) {
  struct stat ls {};
  if (::lstat(path.c_str(), &ls) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(io_error(path, errno));
  }
  if (auto no = refusal(path, ls.st_mode)) return std::unexpected(std::move(*no));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(*refusal(path, S_IFLNK));  // replaced by a link meanwhile
    return std::unexpected(io_error(path, err));
  }
  OpenFile f{std::move(fd), {}};
  if (::fstat(f.fd.get(), &f.st) != 0) return std::unexpected(io_error(path, errno));
  if (auto no = refusal(path, f.st.st_mode)) return std::unexpected(std::move(*no));
  return f;
}

std::expected<void, StoreError> tighten(const fs::path& path, const OpenFile& f) {
  if ((f.st.st_mode & 07777) == 0600) return {};
  if (::fchmod(f.fd.get(), 0600) != 0) return std::unexpected(io_error(path, errno));
  return {};
}

// Reads up to n bytes from the start of the file.
std::vector<unsigned char> head(const OpenFile& f, std::size_t n) {
  std::vector<unsigned char> out(n);
  const ssize_t got = ::pread(f.fd.get(), out.data(), n, 0);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Creates every missing folder of `dir`, top down, owner-only. Existing folders are left alone.
std::expected<void, StoreError> create_private_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(p, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(io_error(p, errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      // The umask may have taken owner bits away; the mode is exactly 0700.
      if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(io_error(*it, errno));
    } else if (errno != EEXIST) {
      return std::unexpected(io_error(*it, errno));
    }
  }
  return {};
}

// A new database under a temporary name, linked into place only while the path is free (an
// opener that loses the race keeps the winner's file). The header SQLite writes for the
// pragmas makes the file a whole database from its first appearance.
std::expected<void, StoreError> create_database(const fs::path& path) {
  std::string temp = path.native() + ".new-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(path, errno));
  struct Unlink {
    const std::string& name;
    ~Unlink() { ::unlink(name.c_str()); }
  } cleanup{temp};
  const bool owner_only = ::fchmod(fd, 0600) == 0;  // the umask may have narrowed it further
  const int chmod_err = errno;
  ::close(fd);
  if (!owner_only) return std::unexpected(io_error(temp, chmod_err));
  {
    auto c = TAVO_TRY(Connection::open(temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    // Incremental auto-vacuum must be chosen before the first table; the version write makes
    // SQLite write page 1 (and sync it). No rollback journal: until it is linked into place the
    // file is nobody's, and a crash leaves only the temporary name behind.
    if (auto ok =
            c.exec("PRAGMA journal_mode = OFF; PRAGMA auto_vacuum = INCREMENTAL; PRAGMA user_version = 0;");
        !ok)
      return ok;
  }
  if (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST) return {};
  const int link_err = errno;
  // Where hard links are not supported: a rename that never replaces.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 || errno == EEXIST)
    return {};
  return std::unexpected(io_error(path, link_err));
}

// The checks of the file comment on the database header and the -wal header.
std::expected<DbFileFound, StoreError> check_headers(const fs::path& path, const OpenFile& db,
                                                     const std::optional<OpenFile>& wal) {
  const auto size = static_cast<std::uint64_t>(db.st.st_size);
  const std::uint64_t wal_size = wal ? static_cast<std::uint64_t>(wal->st.st_size) : 0;
  if (size == 0) {
    if (wal_size > 0)
      return std::unexpected(
          not_a_database(path, fmt::format("the file is empty beside a -wal of {} bytes", wal_size)));
    return std::unexpected(not_a_database(path, "the file is empty"));
  }
  const std::vector<unsigned char> h = head(db, 100);
  if (h.size() < 100)
    return std::unexpected(not_a_database(
        path, fmt::format("{} byte{}, shorter than a database header", size, size == 1 ? "" : "s")));
  if (std::memcmp(h.data(), "SQLite format 3", 16) != 0)
    return std::unexpected(not_a_database(path, "no SQLite header"));
  std::uint32_t page = (std::uint32_t{h[16]} << 8) | h[17];
  if (page == 1) page = 65536;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) {
    return std::unexpected(not_a_database(path, fmt::format("page size {}", page)));
  }
  if (size % page != 0) {
    return std::unexpected(damaged(
        path, fmt::format("{} bytes is not a whole number of {}-byte pages: it was cut short", size, page)));
  }
  const bool log_to_replay = wal_size >= 32;
  // The page count in the header is valid when the change counter matches the version-valid-for
  // number. With a log to replay the log may hold the newer count; without one the file must hold
  // every page the header counts.
  if (!log_to_replay && be32(&h[24]) == be32(&h[92])) {
    const std::uint64_t pages = be32(&h[28]);
    if (pages * page > size) {
      return std::unexpected(
          damaged(path, fmt::format("its header counts {} pages but the file holds {}: it was cut short",
                                    pages, size / page)));
    }
  }
  if (log_to_replay) {
    const std::vector<unsigned char> w = head(*wal, 32);
    const std::uint32_t magic = w.size() == 32 ? be32(&w[0]) : 0;
    if ((magic == 0x377f0682 || magic == 0x377f0683) && be32(&w[8]) != page) {
      return std::unexpected(
          damaged(path, fmt::format("its -wal has {}-byte pages, the database {}-byte ones: the log "
                                    "belongs to another database",
                                    be32(&w[8]), page)));
    }
  }
  return DbFileFound{log_to_replay};
}

bool is_damage(const StoreError& e) {
  const auto* s = e.as<StoreError::Sqlite>();
  return s != nullptr && ((s->code & 0xFF) == SQLITE_CORRUPT || (s->code & 0xFF) == SQLITE_NOTADB);
}

int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline)
             ? 1
             : 0;
}

// PRAGMA quick_check for at most the budget; running out of time counts as passed.
std::expected<void, StoreError> bounded_quick_check(Connection& writer, const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + kQuickCheckBudget;
  sqlite3_progress_handler(writer.handle(), 1000, &past_deadline, &deadline);
  auto result = [&]() -> std::expected<void, StoreError> {
    auto st = TAVO_TRY(writer.prepare("PRAGMA quick_check(1)"));
    auto row = st.step();
    if (!row) {
      const auto* s = row.error().as<StoreError::Sqlite>();
      if (s != nullptr && (s->code & 0xFF) == SQLITE_INTERRUPT) return {};
      if (is_damage(row.error())) return std::unexpected(damaged(path, row.error().cause().value_or("")));
      return std::unexpected(std::move(row.error()));
    }
    if (*row && st.text(0) != "ok") {
      std::string found = st.text(0);
      std::replace(found.begin(), found.end(), '\n', ' ');
      return std::unexpected(damaged(path, found));
    }
    return {};
  }();
  sqlite3_progress_handler(writer.handle(), 0, nullptr, nullptr);
  return result;
}

}  // namespace

std::expected<DbFileFound, StoreError> prepare_db_file(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(sqlite_error(SQLITE_MISUSE, "path contains a NUL byte: " + path.string()));
  }
  if (path.has_parent_path()) {
    TAVO_TRY(create_private_folders(path.parent_path()));
  }
  struct stat ls {};
  if (::lstat(path.c_str(), &ls) != 0) {
    if (errno != ENOENT) return std::unexpected(io_error(path, errno));
    TAVO_TRY(create_database(path));
  }
  auto db = TAVO_TRY(open_regular(path));
  if (!db) return std::unexpected(io_error(path, ENOENT));
  auto wal = TAVO_TRY(open_regular(beside(path, "-wal")));
  auto shm = TAVO_TRY(open_regular(beside(path, "-shm")));
  auto found = check_headers(path, *db, wal);
  if (!found) return found;
  // Only now that all three passed: tighten their modes (SQLite gives the -wal and -shm it creates
  // the database file's mode).
  TAVO_TRY(tighten(path, *db));
  if (wal) {
    TAVO_TRY(tighten(beside(path, "-wal"), *wal));
  }
  if (shm) {
    TAVO_TRY(tighten(beside(path, "-shm"), *shm));
  }
  return found;
}

std::expected<void, StoreError> verify_db_file(Connection& writer, const fs::path& path,
                                               const DbFileFound& found) {
  sqlite3_db_config(writer.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto objects = writer.query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema");
  if (!objects) {
    if (is_damage(objects.error()))
      return std::unexpected(damaged(path, objects.error().cause().value_or("")));
    return std::unexpected(std::move(objects.error()));
  }
  if (!found.log_to_replay) return {};
  return bounded_quick_check(writer, path);
}

void accept_db_file(Connection& writer) {
  sqlite3_db_config(writer.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
}

std::expected<void, StoreError> make_owner_only(const fs::path& file) {
  auto f = TAVO_TRY(open_regular(file));
  if (!f) return {};
  return tighten(file, *f);
}

}  // namespace tavo_core::store::sqlite
