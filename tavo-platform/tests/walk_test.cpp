/*
 * Runs the folder walk and the parallel stat on real temporary trees and checks their records, log
 * warnings and thread shutdown. The walk tests mostly drain the stream from enumerate and compare
 * it with an expected listing relative to the root. Warnings are counted through a LogCapture,
 * which accumulates for as long as it lives, so the order of walks and counts matters. Thread
 * counts cover the whole process, so the shutdown tests first wait for zero and only then open a
 * stream.
 */
#include "tavo_platform/walk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixture_tree.hpp"
#include "src/par_stat.hpp"
#include "tavo_platform/path.hpp"
#include "tavo_test/temp_dir.hpp"
#include "test_support.hpp"
#include "unprivileged.hpp"

namespace fs = std::filesystem;
using tavo_platform::EntryKind;
using tavo_platform::FileMeta;
using tavo_platform::Stream;
using tavo_platform::walk::WalkEnumerator;
using tavo_test::drain;
using tavo_test::listing;
using tavo_test::Listing;
using tavo_test::TempDir;

namespace {

WalkEnumerator walker() {
  return WalkEnumerator(tavo_platform::rules::platform_default("/home/nobody-here"));
}

// Every folder's record precedes the records of its contents.
void expect_parents_first(const std::vector<FileMeta>& records, const fs::path& root) {
  // Maps each path to its position in the stream; with root/a at 0 and root/a/x at 1, the check
  // below compares 0 < 1.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < records.size(); ++i) index[records[i].path.native()] = i;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string parent(*tavo_platform::path::parent(records[i].path));
    // The root has no record of its own, so its direct children have nothing to be compared with.
    if (tavo_platform::path::equal(parent, root)) continue;
    // Must come before the lookup below: operator[] would insert a missing folder at position 0
    // and let the order check pass for nearly every record.
    ASSERT_TRUE(index.count(parent)) << "no record for the folder of " << records[i].path;
    EXPECT_LT(index[parent], i) << records[i].path << " came before its folder";
  }
}

}  // namespace

TEST(Walk, FixtureTreeListsExactlyTheExpectedEntries) {
  TempDir t;
  const Listing want = tavo_test::make_fixture_tree(t.path());
  // The same tree is walked with and without a trailing slash; plain joining of the second form
  // would give "//" in the paths.
  for (const fs::path& root : {t.path(), fs::path(t.path().native() + "/")}) {
    auto records = drain(walker().enumerate(root));
    EXPECT_EQ(listing(records, t.path()), want) << "root " << root;
    expect_parents_first(records, t.path());
    for (const FileMeta& m : records) {
      EXPECT_TRUE(m.inode.has_value());
      EXPECT_EQ(m.path.native().find("//"), std::string::npos)
          << m.path;  // the caller's form, joined cleanly
    }
  }
}

TEST(Walk, RootEdgeCases) {
  TempDir t;
  tavo_test::write_file(t / "node_modules/pkg/index.js", 3);
  tavo_test::write_file(t / "node_modules/pkg/node_modules/inner/x.js", 3);
  tavo_test::write_file(t / "real/file.txt", 3);
  fs::create_symlink(t / "real", t / "link-root");
  fs::create_directories(t / "empty");

  // A root with an excluded name is still walked; excluded folders inside it are not.
  auto records = drain(walker().enumerate(t / "node_modules"));
  // The nested node_modules appears neither as a folder nor through its contents.
  Listing want{{"pkg", {EntryKind::Dir, 0}}, {"pkg/index.js", {EntryKind::File, 3}}};
  EXPECT_EQ(listing(records, t / "node_modules"), want);

  tavo_test::LogCapture log;
  EXPECT_TRUE(drain(walker().enumerate(t / "link-root")).empty());  // links are not followed, even there
  EXPECT_TRUE(drain(walker().enumerate(t / "empty")).empty());
  EXPECT_TRUE(drain(walker().enumerate(t / "real/file.txt")).empty());  // the root is never a record
  // Checked before the missing root is walked, because that walk adds its warning to the same
  // capture.
  EXPECT_TRUE(log.lines_with("遍历出错").empty()) << log.text();

  EXPECT_TRUE(drain(walker().enumerate(t / "missing")).empty());
  auto warnings = log.lines_with("遍历出错，跳过该条目");
  ASSERT_EQ(warnings.size(), 1u) << log.text();
  // The capture's pattern puts level and logger name first, so this checks both.
  EXPECT_NE(warnings[0].find("warning tavo_platform::walk"), std::string::npos) << warnings[0];
}

TEST(Walk, UnreadableFoldersAreSkippedWithOneWarningEach) {
  TempDir t;
  tavo_test::write_file(t / "root/ok/a.txt", 1);
  tavo_test::write_file(t / "root/locked/b.txt", 1);
  tavo_test::write_file(t / "closed/c.txt", 1);
  // Lets the unprivileged user pass through the temporary folder to reach the roots below it.
  fs::permissions(t.path(), fs::perms::all);
  fs::permissions(t / "root/locked", fs::perms::none);
  fs::permissions(t / "closed", fs::perms::none);
  // This may run in a forked child, whose log and variables the parent never sees, so everything
  // to be checked goes back as text: names, then three counts, such as "ok,a.txt,locked,|1|0|2".
  auto seen = tavo_test::unprivileged([&] {
    tavo_test::LogCapture log;
    std::string out;
    for (const FileMeta& m : drain(walker().enumerate(t / "root"))) out += m.path.filename().native() + ",";
    out += "|" + std::to_string(log.lines_with("遍历出错，跳过该条目").size());
    out += "|" + std::to_string(drain(walker().enumerate(t / "closed")).size());
    out += "|" + std::to_string(log.lines_with("遍历出错，跳过该条目").size());
    return out;
  });
  ASSERT_TRUE(seen);
  // The locked folder itself is listed (its parent is readable); its contents are not.
  std::set<std::string> names;
  std::string list = seen->substr(0, seen->find('|'));
  for (std::size_t p = 0, q; (q = list.find(',', p)) != std::string::npos; p = q + 1)
    names.insert(list.substr(p, q - p));
  EXPECT_EQ(names, (std::set<std::string>{"ok", "a.txt", "locked"})) << *seen;
  // One warning for the locked folder, no records from the closed root, then two warnings because
  // the capture spans both walks.
  EXPECT_EQ(seen->substr(seen->find('|')), "|1|0|2") << *seen;
}

TEST(Walk, DroppingTheStreamStopsEveryThread) {
  TempDir t;
  // More records than the channel holds, so walkers are blocked on it when the consumer leaves.
  for (int d = 0; d < 60; ++d) {
    // Makes 60 * 120 = 7200 files in 60 folders.
    for (int f = 0; f < 120; ++f)
      tavo_test::write_file(t / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), 0);
  }
  ASSERT_EQ(tavo_test::wait_for_tavo_threads_to_end(), 0);
  {
    // The enumerator is a temporary that ends with this statement, so the stream must work without
    // it.
    auto s = walker().enumerate(t.path());
    ASSERT_TRUE(s.next());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the walkers fill the channel
    EXPECT_GT(tavo_test::live_tavo_threads(), 0);
  }
  // A failed thread count is -1, which also fails here instead of passing as zero.
  EXPECT_EQ(tavo_test::wait_for_tavo_threads_to_end(), 0);
}

TEST(ParStat, OneRecordPerExistingEntry) {
  TempDir t;
  std::vector<fs::path> paths;
  std::set<std::string> want;
  // The first matching branch wins: 77 is never created although 11 divides it, and 143 becomes a
  // folder, not a link.
  for (int i = 0; i < 1000; ++i) {
    fs::path p = t / ("f" + std::to_string(i));
    if (i % 7 == 0) {
      // never created
    } else if (i % 11 == 0) {
      fs::create_directories(p);
      want.insert(p.native());
    } else if (i % 13 == 0) {
      // The target f1 is an existing file, so following the link would produce an unwanted record.
      fs::create_symlink(t / "f1", p);  // a link is neither file nor folder: skipped
    } else {
      tavo_test::write_file(p, static_cast<std::size_t>(i));
      want.insert(p.native());
    }
    paths.push_back(p);
  }
  std::set<std::string> got;
  for (FileMeta& m : tavo_platform::par_stat::par_stat(Stream<fs::path>::of(paths))) {
    // Results are collected in a set because order is not checked; a failed insert reveals a path
    // reported twice.
    EXPECT_TRUE(got.insert(m.path.native()).second) << m.path;
    if (m.kind == EntryKind::File) {
      // Each file was written with as many bytes as the number in its name, so f25 must have size
      // 25.
      EXPECT_EQ(m.size, std::stoull(m.path.filename().native().substr(1))) << m.path;
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(tavo_platform::par_stat::par_stat(Stream<fs::path>()).next());
}

TEST(ParStat, DroppingTheStreamStopsTheWorkersAndReleasesTheInput) {
  TempDir t;
  tavo_test::write_file(t / "f", 1);
  ASSERT_EQ(tavo_test::wait_for_tavo_threads_to_end(), 0);
  auto released = std::make_shared<std::atomic<bool>>(false);
  // Raises the flag when its last owner goes; copies of the input function share one Guard, so a
  // single surviving copy keeps the flag down.
  struct Guard {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Guard() {
      if (flag) flag->store(true);
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->flag = released;
  // An endless input: only the consumer leaving can end it.
  auto input = Stream<fs::path>::from_fn(
      [g = std::move(guard), p = t / "f"]() -> std::optional<fs::path> { return p; });
  {
    // The input is moved in, so the test keeps no reference that could hold the Guard alive.
    auto s = tavo_platform::par_stat::par_stat(std::move(input));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.next());
  }
  // A worker may still be starting (and not yet named) when the others have ended, so the
  // released input is the proof that every worker let go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!released->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(released->load());
  EXPECT_EQ(tavo_test::wait_for_tavo_threads_to_end(), 0);
}
