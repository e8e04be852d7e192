// The index-backed enumerator, driven by fake index tools: small shell scripts that answer the
// probe with a count and the listing with NUL-separated paths (from find over the volume), and
// log the arguments they were given.
#include "src/spotlight.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_tree.hpp"
#include "tavo_platform/path.hpp"
#include "tavo_test/temp_dir.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using tavo_platform::EntryKind;
using tavo_platform::FileMeta;
using tavo_platform::Stream;
using tavo_platform::spotlight::Options;
using tavo_platform::spotlight::SpotlightEnumerator;
using tavo_test::drain;
using tavo_test::listing;
using tavo_test::Listing;
using tavo_test::TempDir;

namespace {

// A made-up home keeps the home-based rules independent of the account that runs the tests.
tavo_platform::rules::ExcludeRules test_rules() {
  return tavo_platform::rules::platform_default("/home/nobody-here");
}

// Writes an executable fake tool. `count` and `list` are shell snippets run for "-count" and
// "-0"; $3 is the volume. Every call appends "<mode>|<volume>|<query>" to `<dir>/calls`.
fs::path fake_tool(const fs::path& dir, const std::string& count, const std::string& list) {
  fs::create_directories(dir);
  const fs::path tool = dir / "mdfind";
  {
    // The inner block closes the file before the tool is used, since Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream out(tool);
    // The call is logged before the case is entered, so it is recorded even when the snippet exits
    // early or deletes the tool.
    out << "#!/bin/sh\n"
        << "printf '%s|%s|%s\\n' \"$1\" \"$3\" \"$4\" >> '" << (dir / "calls").native() << "'\n"
        << "case \"$1\" in\n"
        << "  -count) " << count << " ;;\n"
        << "  -0) " << list << " ;;\n"
        << "esac\n";
  }
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return tool;
}

// find also counts the volume folder itself, so an existing volume gives at least 1 and the probe
// succeeds.
const std::string kCountAll = "find \"$3\" | wc -l";
// This lists everything below the volume, excluded folders included, which leaves the filtering to
// the enumerator.
const std::string kListAll = "find \"$3\" -print0";

std::vector<std::string> calls(const fs::path& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir / "calls");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Relative path → how many records name it.
std::map<std::string, int> counts(const std::vector<FileMeta>& records, const fs::path& root) {
  std::map<std::string, int> out;
  for (const FileMeta& m : records) {
    auto rel = tavo_platform::path::relative_to(m.path, root);
    // An empty relative path would be the root itself, which must not appear among its own
    // records.
    EXPECT_TRUE(rel && !rel->empty()) << m.path;
    if (rel) ++out[*rel];
  }
  return out;
}

// Mount points are written as given, so callers escape them the way mountinfo does: a space must
// arrive as \040 or it would split the field.
void write_mountinfo(const fs::path& file, const std::vector<std::string>& mount_points) {
  std::ofstream out(file);
  out << "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";
  out << "23 22 0:22 / /proc rw,nosuid shared:5 - proc proc rw\n";
  int id = 40;
  for (const std::string& mp : mount_points) {
    // `id` serves as mount id, minor device number, peer group and loop number, which keeps the
    // lines distinct: the first mount gets 40, 7:40, shared:40 and /dev/loop40.
    out << id << " 22 7:" << id << " / " << mp << " rw,relatime shared:" << id << " - ext4 /dev/loop" << id
        << " rw\n";
    ++id;
  }
}

}  // namespace

TEST(Spotlight, IndexAnswersAreFilteredLikeTheWalk) {
  TempDir t;
  const fs::path root = t / "root";
  const Listing want = tavo_test::make_fixture_tree(root);
  const fs::path tool = fake_tool(t / "bin", kCountAll, kListAll);
  write_mountinfo(t / "mountinfo", {});
  tavo_test::LogCapture log;

  SpotlightEnumerator e(test_rules(), Options{tool, t / "mountinfo"});
  // The fake index reports excluded files too, so equality with the fixture's listing shows that
  // the rules were applied to its answers.
  EXPECT_EQ(listing(drain(e.enumerate(root)), root), want);
  // One argument per item, the query intact: no shell between us and the tool.
  const std::string query = "kMDItemFSName == '*'";
  EXPECT_EQ(calls(t / "bin"), (std::vector<std::string>{"-count|" + root.native() + "|" + query,
                                                        "-0|" + root.native() + "|" + query}));
  EXPECT_EQ(log.lines_with("Spotlight 探测").size(), 1u) << log.text();
  EXPECT_TRUE(log.lines_with("使用目录遍历").empty()) << log.text();
}

TEST(Spotlight, FallsBackToTheWalkWhenTheIndexCannotServe) {
  struct Case {
    const char* what;
    std::string count;  // empty: no tool at all
    std::vector<std::string> warnings;
  };
  // In the first three rows the tool runs well but its output amounts to a count of 0, which leads
  // to the walk without a warning. The last two rows cannot get an answer and log one warning
  // each.
  const Case cases[] = {
      {"probe counts nothing", "echo 0", {}},
      {"probe prints no number", "echo 'twelve'", {}},
      {"probe overflows", "echo 99999999999999999999999", {}},
      {"probe fails",
       "exit 3",
       {"warning tavo_platform::spotlight mdfind 探测失败，退回遍历 status=exit status: 3"}},
      {"no tool",
       "",
       {"warning tavo_platform::spotlight mdfind 不可用，退回遍历 err=No such file or directory"}},
  };
  for (const Case& c : cases) {
    TempDir t;
    const fs::path root = t / "root";
    const Listing want = tavo_test::make_fixture_tree(root);
    tavo_test::write_file(root / "mnt/disk/d.txt", 2);
    write_mountinfo(t / "mountinfo", {(root / "mnt/disk").native()});
    // With an empty snippet no tool is written, so starting this path fails with "No such file or
    // directory".
    const fs::path tool = c.count.empty() ? t / "bin/mdfind" : fake_tool(t / "bin", c.count, kListAll);
    tavo_test::LogCapture log;

    auto got = listing(
        drain(SpotlightEnumerator(test_rules(), Options{tool, t / "mountinfo"}).enumerate(root)), root);
    // The walk lists the whole root, the mounted volume included, once.
    Listing full = want;
    full["mnt"] = {EntryKind::Dir, 0};
    full["mnt/disk"] = {EntryKind::Dir, 0};
    full["mnt/disk/d.txt"] = {EntryKind::File, 2};
    EXPECT_EQ(got, full) << c.what;
    for (const std::string& w : c.warnings)
      EXPECT_EQ(log.lines_with(w).size(), 1u) << c.what << "\n" << log.text();
    EXPECT_EQ(log.lines_with("info tavo_platform::spotlight Spotlight 未索引该卷，使用目录遍历 dir=" +
                             root.native())
                  .size(),
              1u)
        << c.what << "\n"
        << log.text();
    // Comparing the total catches unexpected warnings as well, notably in the rows that expect
    // none.
    EXPECT_EQ(log.lines_with("mdfind").size(), c.warnings.size()) << c.what << "\n" << log.text();
    // Once a probe has failed, the tool must not be asked for a listing, so the log holds probes
    // alone.
    for (const std::string& call : calls(t / "bin")) EXPECT_EQ(call.rfind("-count|", 0), 0u) << c.what;
  }
}

TEST(Spotlight, MountedVolumesAreListedByTheirOwnQueries) {
  TempDir t;
  const fs::path root = t / "root";
  tavo_test::write_file(root / "a.txt", 1);
  tavo_test::write_file(root / "mnt/disk/d.txt", 2);
  tavo_test::write_file(root / "mnt/disk/inner/i.txt", 3);
  tavo_test::write_file(root / "my disk/s.txt", 4);
  tavo_test::write_file(root / "node_modules/m/x.txt", 5);
  // The mounts are out of order, one appears twice, one lies in an excluded folder and one is
  // outside the root; none of this may change the result.
  write_mountinfo(t / "mountinfo", {(root / "mnt/disk/inner").native(), (root / "mnt/disk").native(),
                                    (root / "my\\040disk").native(), (root / "node_modules/m").native(),
                                    (root / "mnt/disk").native(), "/elsewhere"});
  const fs::path tool = fake_tool(t / "bin", kCountAll, kListAll);

  auto records = drain(SpotlightEnumerator(test_rules(), Options{tool, t / "mountinfo"}).enumerate(root));
  // find does not stop at these pretended mounts, so the root's listing also names mnt/disk/d.txt.
  // A count of 1 shows that such overlap is not reported twice.
  const std::map<std::string, int> want{{"a.txt", 1},          {"mnt", 1},
                                        {"mnt/disk", 1},       {"mnt/disk/d.txt", 1},
                                        {"mnt/disk/inner", 1}, {"mnt/disk/inner/i.txt", 1},
                                        {"my disk", 1},        {"my disk/s.txt", 1}};
  EXPECT_EQ(counts(records, root), want);

  std::vector<std::string> probed;
  for (const std::string& call : calls(t / "bin")) {
    // "-count|" is 7 characters long and the query holds no bar, so the last bar ends the volume.
    // For "-count|/r|q" that bar is at 9, and 9 - 7 = 2 characters give "/r".
    if (call.rfind("-count|", 0) == 0) probed.push_back(call.substr(7, call.rfind('|') - 7));
  }
  // The inner volume is the middle volume's business; the one below node_modules nobody's.
  EXPECT_EQ(probed,
            (std::vector<std::string>{root.native(), (root / "mnt/disk").native(),
                                      (root / "mnt/disk/inner").native(), (root / "my disk").native()}));
}

TEST(Spotlight, WhenTheListingCannotStartTheWalkAndTheSubVolumesStillFollow) {
  TempDir t;
  const fs::path root = t / "root";
  tavo_test::write_file(root / "a.txt", 1);
  tavo_test::write_file(root / "mnt/disk/d.txt", 2);
  write_mountinfo(t / "mountinfo", {(root / "mnt/disk").native()});
  // The tool answers the first probe and is gone afterwards.
  const fs::path tool = fake_tool(t / "bin", "echo 5; rm -f \"$0\"", kListAll);
  tavo_test::LogCapture log;

  auto records = drain(SpotlightEnumerator(test_rules(), Options{tool, t / "mountinfo"}).enumerate(root));
  // The fallback walk from the root passes through mnt/disk, as it is an ordinary folder here. The
  // sub-volume is then enumerated on its own by another walk, so the folder and its file are named
  // twice.
  const std::map<std::string, int> want{{"a.txt", 1}, {"mnt", 1}, {"mnt/disk", 2}, {"mnt/disk/d.txt", 2}};
  EXPECT_EQ(counts(records, root), want);
  // The two messages differ because the root passed its probe and failed at the listing, while the
  // sub-volume already failed at its probe.
  EXPECT_EQ(log.lines_with("mdfind 启动失败，退回遍历").size(), 1u) << log.text();
  EXPECT_EQ(log.lines_with("mdfind 不可用，退回遍历").size(), 1u) << log.text();  // the sub-volume's probe
}

TEST(Spotlight, DroppingTheStreamEndsTheTool) {
  TempDir t;
  const fs::path root = t / "root";
  // More paths than one stat batch takes, so records flow while the tool is still running.
  for (int i = 0; i < 600; ++i) tavo_test::write_file(root / ("f" + std::to_string(i)), 1);
  write_mountinfo(t / "mountinfo", {});
  // `exec` replaces the shell with sleep under the same process id, so the number written by `echo
  // $$` stays the one to watch.
  const fs::path pid_file = t / "tool.pid";
  // Lists, then stays alive without writing, as a tool still searching would.
  const fs::path tool =
      fake_tool(t / "bin", kCountAll, kListAll + "; echo $$ > '" + pid_file.native() + "'; exec sleep 60");
  // Starting from zero library threads makes the same check after the block speak for this stream
  // alone.
  ASSERT_EQ(tavo_test::wait_for_tavo_threads_to_end(), 0);
  pid_t pid = 0;
  {
    auto s = SpotlightEnumerator(test_rules(), Options{tool, t / "mountinfo"}).enumerate(root);
    ASSERT_TRUE(s.next());
    // Waits up to 500 × 10 ms, about five seconds, for the script to write its id. A failed read
    // leaves `pid` at 0, which the assertion below reports.
    for (int i = 0; i < 500 && !(std::ifstream(pid_file) >> pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and merely tests whether the process exists.
    ASSERT_EQ(::kill(pid, 0), 0);  // still running
  }
  EXPECT_EQ(tavo_test::wait_for_tavo_threads_to_end(), 0);
  // The ten-second limit is well short of the tool's sixty-second sleep, so a tool that simply ran
  // to its end would not pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A killed child that nobody has waited for still accepts signal 0, so failure here shows more
  // than that it was killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);  // killed and reaped
}

TEST(Spotlight, DefaultEnumeratorWithoutTheToolWalks) {
  TempDir t;
  const Listing want = tavo_test::make_fixture_tree(t / "root");
  tavo_test::LogCapture log;
  auto e = tavo_platform::default_enumerator(test_rules());
  EXPECT_EQ(listing(drain(e->enumerate(t / "root")), t / "root"), want);
  // Where the real tool is installed the messages depend on that machine's index, so they are
  // checked only without it.
  if (!fs::exists("/usr/bin/mdfind")) {
    auto unavailable = log.lines_with("mdfind 不可用，退回遍历");
    auto walked = log.lines_with("Spotlight 未索引该卷，使用目录遍历");
    ASSERT_EQ(unavailable.size(), 1u) << log.text();
    ASSERT_EQ(walked.size(), 1u) << log.text();
    // The reason must be logged before the decision to walk.
    EXPECT_LT(log.text().find(unavailable[0]), log.text().find(walked[0]));
  }
}

TEST(Spotlight, MountinfoAndCountParsing) {
  // Octal escapes are decoded: \040 is a space, \011 a tab and \134 a backslash. Sequences without
  // three octal digits, such as \s or a final \04, stay as written. The malformed line is skipped,
  // and the last line counts without a newline.
  EXPECT_EQ(tavo_platform::spotlight::parse_mountinfo(
                "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 - ext3 /dev/root rw\n"
                "37 35 98:0 / /tab\\011x\\134y rw - ext3 /dev/root rw\n"
                "broken line\n"
                "38 35 98:0 / /back\\slash\\04 rw - ext3 /dev/root rw"),
            (std::vector<std::string>{"/mnt/a b", "/tab\tx\\y", "/back\\slash\\04"}));

  // Surrounding whitespace and a single plus sign are accepted; other stray text makes the whole
  // answer 0. The largest 64-bit value still fits, and one more gives 0 instead of wrapping
  // around.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"42\n", 42},
      {"  +7 ", 7},
      {"0", 0},
      {"", 0},
      {"-3", 0},
      {"4 2", 0},
      {"0x10", 0},
      {"12abc", 0},
      {"++1", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"\xff"
       "5",
       0},
  };
  for (auto [text, want] : cases) EXPECT_EQ(tavo_platform::spotlight::parse_count(text), want) << text;

  TempDir t;
  write_mountinfo(t / "mi",
                  {"/data/r/x", "/data/r", "/data/rr/y", "/data/r/a\\040b", "/data/r/x", "/data/r/a"});
  // Mounts are matched against the first path and reported under the second, so /data/r/x becomes
  // /link/r/x. The folder itself, the repeated entry and /data/rr/y drop out, and the result is
  // sorted.
  EXPECT_EQ(tavo_platform::spotlight::mounts_under("/data/r", "/link/r", t / "mi"),
            (std::vector<fs::path>{"/link/r/a", "/link/r/a b", "/link/r/x"}));
}
