// What opening the store does to the files around it: where its log lines go, what it refuses
// to open (links, folders, FIFOs, unreadable, empty, foreign or damaged files) and that a refused
// file is left exactly as it was.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

}  // namespace
