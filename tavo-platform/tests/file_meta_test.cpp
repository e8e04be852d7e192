/*
 * Checks how a raw file status becomes the metadata record the platform reports. Real files in a
 * temporary folder go through status_nofollow or status_follow to a FileStatus, which file_meta
 * combines with the path into kind, size, times and inode. Status records and a statx buffer are
 * filled in by hand for cases a file system may not offer, such as a birth time before 1970. The
 * last tests probe folder size, free space and cloud state, where a missing path gives 0, nullopt
 * or false instead of an error.
 */
#include "tavo_platform/file_meta.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "tavo_test/temp_dir.hpp"
#include "unprivileged.hpp"

namespace fs = std::filesystem;
using tavo_platform::EntryKind;
using tavo_platform::FileMeta;
using tavo_platform::FileStatus;
using tavo_platform::FileTime;
using tavo_platform::FileType;
using tavo_test::TempDir;
using tavo_test::write_file;

namespace {

// Sets the access time as well as the modification time, which the tests on accessed rely on. A
// failed assertion here leaves just this helper, and the calling test goes on.
void set_mtime(const fs::path& p, std::time_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

}  // namespace

// A folder with a package extension, in either case, is one package whose size is the sum of its
// files: 100 + 250 = 350, with the link left out. A plain folder reports 0 despite the 999 bytes
// inside, and a regular file named Deck.key stays a file.
TEST(FileMeta, KindAndSizeFromStatus) {
  TempDir t;
  write_file(t / "Report.pages/Index.xml", 100);
  write_file(t / "Report.pages/Data/a.png", 250);
  fs::create_symlink(t / "Report.pages/Index.xml", t / "Report.pages/link");  // not counted
  write_file(t / "Deck.KEY/x", 7);
  write_file(t / "Photos/p.jpg", 999);
  write_file(t / "Deck.key", 42);  // a plain file with a package extension

  struct Case {
    const char* rel;
    EntryKind kind;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"Report.pages", EntryKind::Package, 350},
      {"Deck.KEY", EntryKind::Package, 7},
      {"Photos", EntryKind::Dir, 0},
      {"Deck.key", EntryKind::File, 42},
  };
  for (const Case& c : cases) {
    auto st = tavo_platform::status_nofollow(t / c.rel);
    ASSERT_TRUE(st) << c.rel;
    FileMeta m = tavo_platform::file_meta(t / c.rel, *st);
    EXPECT_EQ(m.kind, c.kind) << c.rel;
    EXPECT_EQ(m.size, c.size) << c.rel;
    EXPECT_EQ(m.path, t / c.rel);
    EXPECT_EQ(m.inode, st->inode);
    // Both ways of building a record must agree in full, not just in the fields compared above.
    EXPECT_EQ(m, FileMeta::from_metadata(t / c.rel, *st));
  }
}

TEST(FileMeta, TimesBefore1970AreUnknown) {
  TempDir t;
  write_file(t / "old", 1);
  set_mtime(t / "old", -86400);
  auto st = tavo_platform::status_nofollow(t / "old");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->modified);
  // The status keeps the raw negative second; the cut at 1970 happens later, in file_meta, where
  // modified becomes 0 and accessed becomes none.
  EXPECT_EQ(st->modified->sec, -86400);
  FileMeta m = tavo_platform::file_meta(t / "old", *st);
  EXPECT_EQ(m.modified, 0);
  EXPECT_EQ(m.accessed, std::nullopt);

  write_file(t / "new", 1);
  set_mtime(t / "new", 1700000000);
  st = tavo_platform::status_nofollow(t / "new");
  ASSERT_TRUE(st);
  m = tavo_platform::file_meta(t / "new", *st);
  EXPECT_EQ(m.modified, 1700000000);
  EXPECT_EQ(m.accessed, std::optional<std::int64_t>(1700000000));
  if (st->created) {  // only where the file system keeps birth times
    // utimensat cannot set a birth time, so this is the moment the test created the file, later
    // than the modification time just set.
    EXPECT_GT(*m.created, 1700000000);
  }

  // Status records built by hand: a birth time before 1970 and a fractional time just below 0.
  FileStatus s;
  s.type = FileType::Regular;
  // Second -1 plus half a second is -0.5, still before 1970, so modified must be 0. The access
  // time of 12.999999999 seconds below is cut to 12, not rounded to 13.
  s.modified = FileTime{-1, 500000000};
  s.created = FileTime{-5, 0};
  s.accessed = FileTime{12, 999999999};
  m = tavo_platform::file_meta("/x", s);
  EXPECT_EQ(m.modified, 0);
  EXPECT_EQ(m.created, std::nullopt);
  EXPECT_EQ(m.accessed, std::optional<std::int64_t>(12));
}

TEST(FileMeta, StatxFieldsOutsideTheMaskAreNone) {
  struct statx sx;
  // Zeroing leaves an access time of 0 in memory, which would read as 1970 if the mask were
  // ignored; the test expects none.
  std::memset(&sx, 0, sizeof sx);
  sx.stx_mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_INO | STATX_MTIME;
  sx.stx_mode = S_IFREG | 0644;
  sx.stx_size = 5;
  sx.stx_ino = 77;
  sx.stx_mtime.tv_sec = 1000;
  sx.stx_btime.tv_sec = 999;  // present in memory, absent from the mask
  FileStatus s = FileStatus::from_statx(sx);
  EXPECT_EQ(s.type, FileType::Regular);
  EXPECT_EQ(s.size, 5u);
  EXPECT_EQ(s.inode, 77u);
  EXPECT_EQ(s.modified, (FileTime{1000, 0}));
  EXPECT_EQ(s.created, std::nullopt);
  EXPECT_EQ(s.accessed, std::nullopt);

  sx.stx_mask |= STATX_BTIME;
  // The birth time bytes are the same as before; setting the mask bit alone makes 999 appear.
  EXPECT_EQ(FileStatus::from_statx(sx).created, (FileTime{999, 0}));
}

TEST(FileMeta, StatusQueriesFollowOrNotAndReportErrors) {
  TempDir t;
  write_file(t / "f", 3);
  fs::create_symlink(t / "f", t / "l");
  auto no_follow = tavo_platform::status_nofollow(t / "l");
  auto follow = tavo_platform::status_follow(t / "l");
  ASSERT_TRUE(no_follow && follow);
  EXPECT_EQ(no_follow->type, FileType::Symlink);
  EXPECT_EQ(follow->type, FileType::Regular);
  // The three bytes are the target's, so the followed status describes the file behind the link
  // and not the link.
  EXPECT_EQ(follow->size, 3u);

  auto missing = tavo_platform::status_nofollow(t / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}

// A path ending in .. and the root have no final name and give an empty string. The invalid byte
// ff turns into U+FFFD, written as ef bf bd, while valid multi-byte names pass through unchanged.
TEST(FileMeta, FileNameLossy) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.txt", "b.txt"},
      {"/a/..", ""},
      {"/", ""},
      {"/a/bad\xff.txt", "bad\xef\xbf\xbd.txt"},
      {"/a/\xe6\x8a\xa5\xe5\x91\x8a.pdf", "\xe6\x8a\xa5\xe5\x91\x8a.pdf"},
  };
  for (auto [p, want] : cases) {
    FileMeta m;
    m.path = p;
    EXPECT_EQ(m.file_name_lossy(), want) << p;
  }
}

TEST(Probes, DirSize) {
  TempDir t;
  EXPECT_EQ(tavo_platform::dir_size(t / "missing"), 0u);
  write_file(t / "a/one", 10);
  write_file(t / "a/deep/er/two", 20);
  write_file(t / "a/locked/three", 40);
  fs::create_symlink(t / "a", t / "a/deep/loop");   // a cycle, never followed
  fs::create_symlink(t / "a/one", t / "a/linked");  // not counted
  ::mkfifo((t / "a/fifo").c_str(), 0600);           // ignored
  // 10 + 20 + 40 = 70. The links and the pipe add nothing; following the loop link would count the
  // same files again.
  EXPECT_EQ(tavo_platform::dir_size(t / "a"), 70u);
  EXPECT_EQ(tavo_platform::dir_size(t / "a/one"), 0u);  // not a folder

  // A subfolder that cannot be listed is skipped; everything else still counts.
  fs::permissions(t.path(), fs::perms::all);
  fs::permissions(t / "a/locked", fs::perms::none);
  // Permission bits do not stop root from listing a folder, so the size is taken through the
  // unprivileged helper and comes back as text. Losing the 40 bytes in locked leaves 10 + 20 = 30.
  auto seen = tavo_test::unprivileged([&] { return std::to_string(tavo_platform::dir_size(t / "a")); });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "30");
}

TEST(Probes, DiskFreeAndCloudOnly) {
  TempDir t;
  auto free = tavo_platform::disk_free(t.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(tavo_platform::disk_free(t / "missing"), std::nullopt);
  // The explicit length keeps the NUL byte in the path. Passed on as a C string it would end at
  // /tmp, and the free space of a different path would be reported.
  EXPECT_EQ(tavo_platform::disk_free(fs::path(std::string("/tmp\0x", 6))), std::nullopt);

  write_file(t / "f", 1);
  EXPECT_FALSE(tavo_platform::is_cloud_only(t / "f"));
  EXPECT_FALSE(tavo_platform::is_cloud_only(t / "missing"));
}
