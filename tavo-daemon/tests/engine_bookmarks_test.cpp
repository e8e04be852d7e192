// The bookmark loop's passes over a library folder of Chrome profiles made here.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon_process.hpp"
#include "engine_support.hpp"
#include "env_guard.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavo_daemon_test::LogCapture;

// Builds the file by joining text, so names and addresses must not hold characters that JSON would
// need escaped. The comma goes in front of every entry but the first, which keeps an empty list
// valid.
std::string chrome_file(const std::vector<std::pair<std::string, std::string>>& marks) {
  std::string children;
  for (const auto& [name, url] : marks)
    children += std::string(children.empty() ? "" : ",") + R"({"type":"url","name":")" + name +
                R"(","url":")" + url + "\"}";
  return R"({"roots":{"bookmark_bar":{"type":"folder","name":"Bar","children":[)" + children +
         R"(]},"other":{"type":"folder","name":"Other","children":[]}}})";
}

class BookmarkLoop : public ::testing::Test {
 protected:
  // Default and Profile 1 share one address, which makes one duplicate group; Profile 2 holds text
  // that does not parse. The passes are judged against these 2 + 1 items and one skipped file.
  void SetUp() override {
    tavo_daemon_test::write_file(
        profile("Default") / "Bookmarks",
        chrome_file({{"Docs", "https://docs.example.org/a"}, {"News", "https://news.example.org/"}}));
    tavo_daemon_test::write_file(profile("Profile 1") / "Bookmarks",
                                 chrome_file({{"Docs again", "https://docs.example.org/a"}}));
    tavo_daemon_test::write_file(profile("Profile 2") / "Bookmarks", "this is no bookmark file");
    shared = tavo_daemon_test::make_record(tavo_daemon_test::base_config(dir));
    ASSERT_TRUE(shared);
  }
  fs::path profile(const std::string& name) const { return dir / "library/google-chrome" / name; }
  // The path of the Bookmarks file identifies a profile's source in the store. Without a source id
  // the answer is 0.
  std::size_t items_of(const std::string& name) {
    auto id = shared->store.ensure_source("bookmark", (profile(name) / "Bookmarks").string());
    return id ? shared->store.list_uris(*id)->size() : 0;
  }

  // Members are destroyed in reverse order, so the shared record goes before the temporary folder
  // that was used to set it up.
  tavo_test::TempDir dir;
  tavo_daemon_test::EnvGuard env;
  std::unique_ptr<tavo_daemon::Shared> shared;
};

TEST_F(BookmarkLoop, SyncsRemovesVanishedProfilesAndKeepsTheOnesItCannotRead) {
  LogCapture logs;
  tavo_daemon::BookmarkSync sync(*shared);
  sync.pass();
  // Two files sync and one is skipped, so the log holds two "synced" lines and one "skipped" line.
  EXPECT_EQ(items_of("Default"), 2u);
  EXPECT_EQ(items_of("Profile 1"), 1u);
  EXPECT_EQ(logs.count("书签已同步"), 2u);
  EXPECT_EQ(logs.count("书签同步跳过："), 1u);
  EXPECT_EQ(shared->bookmark_dup_groups.load(), 1u);
  EXPECT_EQ(shared->store.active_count(1).value_or(0), 3) << "the first pass queues the backlog";

  // Nothing has changed on disk, so both log counts have to stay where the first pass left them.
  sync.pass();
  EXPECT_EQ(logs.count("书签同步跳过："), 1u) << "an error text is logged once";
  EXPECT_EQ(logs.count("书签已同步"), 2u) << "unchanged files are not parsed again";

  // Profile 1's file can no longer be read as a bookmark file (a FIFO is refused and not even
  // discovered), but it exists: its items and tags stay.
  const auto source =
      shared->store.ensure_source("bookmark", (profile("Profile 1") / "Bookmarks").string()).value();
  const auto item = shared->store.list_uris(source)->front().id;
  // A tag set by the user could not be rebuilt from the bookmark file, so it shows whether the
  // item was really kept and not removed and added again.
  const std::vector<std::pair<std::string, std::string>> tag = {{"topic", "keep"}};
  ASSERT_TRUE(shared->store.add_tags(item, tag, "user"));
  fs::remove(profile("Profile 1") / "Bookmarks");
  ASSERT_EQ(::mkfifo((profile("Profile 1") / "Bookmarks").c_str(), 0600), 0);
  // Default's profile folder is removed: its items go.
  fs::remove_all(profile("Default"));
  sync.pass();
  EXPECT_EQ(items_of("Default"), 0u);
  EXPECT_EQ(items_of("Profile 1"), 1u);
  EXPECT_EQ(shared->store.tags_for(item)->size(), 1u);
  // The shared address is now left in Profile 1 alone, so the one group is gone.
  EXPECT_EQ(shared->bookmark_dup_groups.load(), 0u) << "recounted after the removal";
}

// A profile folder the service may not enter (EACCES) says nothing about its bookmarks. Root
// enters every folder, so the pass runs in a child that has dropped to the nobody user.
TEST_F(BookmarkLoop, APermissionErrorKeepsTheItems) {
  {
    // The inner scope ends the sync object before shared is reset, since it was built on that
    // record.
    tavo_daemon::BookmarkSync sync(*shared);
    sync.pass();
  }
  ASSERT_EQ(items_of("Profile 1"), 1u);
  // The store is closed before the fork because an SQLite connection must not be carried into a
  // child process. The child opens its own.
  shared.reset();
  // As root, the whole tree is given to user 65534, which the child will become, and Profile 1 is
  // then given back to root. The child can open the store but not enter that one folder.
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    // The recursive iterator does not yield the folder it starts from, so that one is changed
    // separately.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(profile("Profile 1").c_str(), 0, 0), 0);
  }
  // Mode 0700 on a folder owned by root shuts the child out. Without root the owner is the test
  // user itself, so the next line takes away every permission instead.
  fs::permissions(profile("Profile 1"), fs::perms::owner_all);
  if (::geteuid() != 0) fs::permissions(profile("Profile 1"), fs::perms::none);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to be dropped first: after setuid the process no longer has the right to
    // change it. The child leaves through _exit, so it does not run the parent's test framework or
    // its cleanup.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto child = tavo_daemon_test::make_record(tavo_daemon_test::base_config(dir));
    if (!child) ::_exit(4);
    tavo_daemon::BookmarkSync sync(*child);
    sync.pass();
    auto id = child->store.ensure_source("bookmark", (profile("Profile 1") / "Bookmarks").string());
    ::_exit(id && child->store.list_uris(*id)->size() == 1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Without the permissions back, a test user that is not root could not delete the temporary
  // folder.
  fs::permissions(profile("Profile 1"), fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no nobody user, 4: no store, 5: the items went";
}

TEST_F(BookmarkLoop, IntervalFromTheEnvironmentAndTheLoopStops) {
  // A leading plus sign is accepted and 0 is kept as 0, while text that is no number or is
  // negative falls back to 30.
  const std::pair<const char*, std::int64_t> cases[] = {{"5", 5},   {"+5", 5}, {"abc", 30},
                                                        {"-1", 30}, {"", 30},  {"0", 0}};
  for (auto [v, secs] : cases) {
    env.set("TAVO_BOOKMARK_SYNC_SECS", v);
    EXPECT_EQ(tavo_daemon::bookmark_sync_interval().count(), secs) << v;
  }
  // This is 2^64 - 1, which would turn into -1 if it were simply cast to a signed 64-bit count.
  env.set("TAVO_BOOKMARK_SYNC_SECS", "18446744073709551615");
  EXPECT_GT(tavo_daemon::bookmark_sync_interval().count(), 0);

  // The huge interval from above is still set, so finding the items within 5 s shows that the
  // first pass does not wait for it.
  std::thread loop([&] { tavo_daemon::bookmark_loop(*shared); });
  EXPECT_TRUE(tavo_daemon_test::eventually([&] { return items_of("Default") == 2; }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  // The loop is now in the middle of that long pause, so joining within a second shows that the
  // pause watches the shutdown flag.
  shared->shutdown.store(true);
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
