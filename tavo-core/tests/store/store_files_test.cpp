// What opening the store does to the files around it: where its log lines go, what it refuses
// to open (links, folders, FIFOs, unreadable, empty, foreign or damaged files) and that a refused
// file is left exactly as it was.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends one file descriptor to a file for the life of the object.
class Redirect {
 public:
  Redirect(int fd, fs::path to) : fd_(fd), to_(std::move(to)) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    const int file = ::open(to_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~Redirect() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  fs::path to_;
  int saved_ = -1;
};

// The tool server speaks its protocol on standard output: the store's log lines (here the
// migrations of a new database and a bulk load) go to standard error when the executable has not
// installed a logger of its own.
TEST(StoreLog, NothingGoesToStandardOutput) {
  TempDir dir;
  {
    Redirect out(1, dir / "stdout.txt");
    Redirect err(2, dir / "stderr.txt");
    {
      SqliteStore s = open_store(dir / "tavo.db");
      EXPECT_TRUE(unwrap(s.begin_bulk_load()));
      ok(s.end_bulk_load());
    }
    err.restore();
    out.restore();
  }
  EXPECT_EQ(read_all(dir / "stdout.txt"), "");
  const std::string err = read_all(dir / "stderr.txt");
  EXPECT_NE(err.find("applied migration version=11"), std::string::npos) << err;
  EXPECT_NE(err.find("批量导入结束：索引已重建"), std::string::npos) << err;
}

// A healthy store at `p` holding a few rows, closed (its log checkpointed and removed).
void make_store(const fs::path& p, int items, const std::string& stem) {
  SqliteStore s = open_store(p);
  writer_exec(s, "INSERT INTO source(id, kind, root) VALUES (1, 'fs', '/r')");
  ok(s.write([&](Connection& c) -> std::expected<void, StoreError> {
    for (int i = 0; i < items; ++i) {
      auto r =
          c.execute("INSERT INTO item(source_id, uri, title, kind, modified_at) VALUES (1, ?1, ?2, 'txt', 1)",
                    "file:///r/" + stem + std::to_string(i), stem + " title " + std::to_string(i));
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }));
  ok(s.set_meta("setting", stem));
}

struct Snapshot {
  bool exists;
  unsigned mode;
  std::string bytes;
  bool operator==(const Snapshot&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
    if (!s.exists) return os << "(absent)";
    return os << "mode " << std::oct << s.mode << std::dec << ", " << s.bytes.size() << " bytes";
  }
};

// Mode and bytes of a path, not following a link.
Snapshot snapshot(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {false, 0, ""};
  return {true, static_cast<unsigned>(st.st_mode & 07777), S_ISREG(st.st_mode) ? read_all(p) : ""};
}

// True when opening failed with an error that names the file.
bool refused(const fs::path& db, const std::expected<SqliteStore, StoreError>& opened) {
  EXPECT_FALSE(opened.has_value());
  if (opened.has_value()) return false;
  EXPECT_NE(opened.error().message().find(db.filename().string()), std::string::npos)
      << opened.error().message();
  return true;
}

// Opening never follows a link or touches anything but a regular file: a link, folder or FIFO at
// the database path or at its -wal or -shm is refused before anything changes, the target's
// mode included.
TEST(StoreFiles, OnlyRegularFilesAreOpenedAndNothingElseIsChanged) {
  struct Case {
    std::string name;
    std::string at;  // "", "-wal" or "-shm"
    std::function<void(const fs::path& at, const fs::path& target)> make;
  };
  const auto link = [](const fs::path& at, const fs::path& t) { fs::create_symlink(t, at); };
  const auto folder = [](const fs::path& at, const fs::path&) {
    fs::create_directory(at);
    ::chmod(at.c_str(), 0755);
  };
  const auto fifo = [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0644); };
  const std::vector<Case> cases = {
      {"link to a file", "", link},
      {"dangling link", "",
       [](const fs::path& at, const fs::path&) { fs::create_symlink("nowhere.db", at); }},
      {"folder", "", folder},
      {"fifo", "", fifo},
      {"wal link", "-wal", link},
      {"shm link", "-shm", link},
      {"wal folder", "-wal", folder},
      {"shm fifo", "-shm", fifo},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const fs::path db = dir / "tavo.db";
    const fs::path target = dir / "someone-elses.txt";
    std::ofstream(target) << "private";
    ::chmod(target.c_str(), 0644);
    if (!k.at.empty()) make_store(db, 3, "a");
    const fs::path at(db.native() + k.at);
    k.make(at, target);
    const Snapshot before_db = snapshot(db), before_at = snapshot(at), before_target = snapshot(target);

    refused(db, SqliteStore::open(db));
    EXPECT_EQ(snapshot(db), before_db);
    EXPECT_EQ(snapshot(at), before_at);
    EXPECT_EQ(snapshot(target), before_target);
    EXPECT_FALSE(fs::exists(dir / "nowhere.db"));
  }
}

// The owner's own database that the owner may not read or write is an error; it is not opened up.
TEST(StoreFiles, AFileTheOwnerMayNotReadAndWriteIsRefused) {
  for (unsigned mode : {0000u, 0400u, 0200u, 0044u}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const fs::path db = dir / "tavo.db";
    make_store(db, 1, "a");
    ::chmod(db.c_str(), mode);
    auto opened = SqliteStore::open(db);
    if (refused(db, opened)) {
      EXPECT_TRUE(opened.error().is<StoreError::Io>()) << opened.error().message();
    }
    EXPECT_EQ(snapshot(db).mode, mode);
  }
}

// A file at the database path that is not a whole database is refused and left as it is: never
// re-initialised as a new, empty store.
TEST(StoreFiles, DamagedOrForeignFilesAreRefusedAndLeftAsTheyAre) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& db)> damage;
  };
  const std::vector<Case> cases = {
      {"truncated to nothing", [](const fs::path& db) { fs::resize_file(db, 0); }},
      {"truncated to one byte", [](const fs::path& db) { fs::resize_file(db, 1); }},
      {"truncated to its header", [](const fs::path& db) { fs::resize_file(db, 100); }},
      {"cut mid-page", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) - 1000); }},
      {"cut by whole pages", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) - 4 * 4096); }},
      {"empty with a log",
       [](const fs::path& db) {
         fs::resize_file(db, 0);
         std::ofstream(db.native() + "-wal", std::ios::binary) << std::string(4096, 'w');
       }},
      {"not a database",
       [](const fs::path& db) { std::ofstream(db, std::ios::binary) << std::string(8192, 'g'); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const fs::path db = dir / "tavo.db";
    make_store(db, 400, "a");
    k.damage(db);
    const Snapshot before = snapshot(db), before_wal = snapshot(db.native() + "-wal");
    auto opened = SqliteStore::open(db);
    if (refused(db, opened)) {
      EXPECT_TRUE(opened.error().is<StoreError::Sqlite>()) << opened.error().message();
    }
    EXPECT_EQ(snapshot(db), before);
    EXPECT_EQ(snapshot(db.native() + "-wal"), before_wal);
  }
}

// The -wal another database left beside this one: SQLite would replay its pages over ours.
TEST(StoreFiles, ALeftoverLogOfAnotherDatabaseIsRefused) {
  TempDir dir;
  const fs::path ours = dir / "tavo.db", theirs = dir / "other.db";
  make_store(ours, 400, "ours");
  {
    make_store(theirs, 400, "theirs");
    SqliteStore other = open_store(theirs);
    ASSERT_TRUE(unwrap(other.wal_checkpoint_truncate()));
    writer_exec(other, "UPDATE item SET title = title || ' changed' WHERE id % 7 = 0");
    ok(other.set_meta("setting", "changed"));
    fs::copy_file(theirs.native() + "-wal", ours.native() + "-wal");
  }
  const Snapshot before = snapshot(ours), before_wal = snapshot(ours.native() + "-wal");
  ASSERT_GT(before_wal.bytes.size(), 32u);
  auto opened = SqliteStore::open(ours);
  if (refused(ours, opened)) {
    EXPECT_TRUE(opened.error().is<StoreError::Sqlite>()) << opened.error().message();
  }
  EXPECT_EQ(snapshot(ours), before);
  EXPECT_EQ(snapshot(ours.native() + "-wal"), before_wal);
}

// The store never leaves an empty file at the database path, even while it creates one, and a
// healthy database with a log of its own (here: still open elsewhere) opens.
TEST(StoreFiles, ANewDatabaseAppearsWholeAndALiveLogIsAccepted) {
  TempDir dir;
  const fs::path db = dir / "tavo.db";
  { SqliteStore s = open_store(db); }
  EXPECT_GE(fs::file_size(db), 4096u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tavo.db"});  // no temporary file left behind
  SqliteStore first = open_store(db);
  writer_exec(first, "INSERT INTO source(kind, root) VALUES ('fs', '/x')");
  ASSERT_GT(fs::file_size(db.native() + "-wal"), 32u);
  SqliteStore second = open_store(db);
  EXPECT_EQ(writer_value<std::int64_t>(second, "SELECT count(*) FROM source"), 1);
}

}  // namespace
