#include "src/walk_entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavo_test/temp_dir.hpp"

namespace fs = std::filesystem;
using tavo_platform::walk::EntryType;
using tavo_platform::walk::type_entry;

// Some file systems (older XFS, several FUSE and network ones) list every entry as DT_UNKNOWN;
// the walk must then type entries by their status, never following links.
TEST(WalkEntry, UnknownTypesComeFromTheStatusWithoutFollowingLinks) {
  tavo_test::TempDir t;
  tavo_test::write_file(t / "file", 3);
  fs::create_directories(t / "dir");
  fs::create_symlink("dir", t / "link-to-dir");
  fs::create_symlink("file", t / "link-to-file");
  ::mkfifo((t / "fifo").c_str(), 0600);
  const int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  struct Case {
    const char* name;
    std::optional<EntryType> want;
  };
  const Case cases[] = {
      {"file", EntryType::Regular},       {"dir", EntryType::Dir},    {"link-to-dir", EntryType::Other},
      {"link-to-file", EntryType::Other}, {"fifo", EntryType::Other}, {"vanished", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = type_entry(fd, c.name, DT_UNKNOWN);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->type, *c.want) << c.name;
    ASSERT_TRUE(got->status) << c.name;  // kept for the record, so the walk asks once
    if (got->type == EntryType::Regular) {
      EXPECT_EQ(got->status->size, 3u);
    }
  }
  // A type the listing gives is taken as it is, without a status query.
  EXPECT_EQ(type_entry(fd, "vanished", DT_REG)->type, EntryType::Regular);
  EXPECT_FALSE(type_entry(fd, "vanished", DT_REG)->status);
  EXPECT_EQ(type_entry(fd, "vanished", DT_LNK)->type, EntryType::Other);
  ::close(fd);
}
