// The inotify watcher on real temporary folders. Every wait is bounded: a test reads the stream
// until the change it expects arrives or a generous deadline passes, never sleeping a fixed time.
// Absence of a change is shown by ordering instead: inotify delivers a folder's events in order,
// so once a later marker change has arrived, an earlier change that would have come is known not
// to have happened.
#include "tavo_platform/watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "src/inotify/tree.hpp"
#include "src/inotify/watcher.hpp"
#include "tavo_platform/rules.hpp"
#include "tavo_test/temp_dir.hpp"
#include "unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
namespace change = tavo_platform::watch::change;
using namespace std::chrono_literals;
using tavo_platform::inotify::InotifyWatcher;
using tavo_platform::watch::Change;
using tavo_platform::watch::ChangeStream;
using tavo_platform::watch::Event;
using tavo_platform::watch::RecvError;

constexpr auto kDeadline = 10s;

void touch(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

void append(const fs::path& p, std::string_view text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) out += tavo_platform::watch::debug_string(e.change) + "\n";
  return out;
}

// Reads into `events` until an event equal to `wanted` (included) arrives; false when the
// deadline passes first. Free of test assertions, so a forked child can use it too.
bool wait_for(ChangeStream& stream, const Change& wanted, std::vector<Event>& events) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto next = stream.recv_timeout(50ms);
    if (!next) {
      if (next.error() == RecvError::Disconnected) break;
      continue;
    }
    events.push_back(*next);
    if (next->change == wanted) return true;
  }
  return false;
}

// Everything read until an event equal to `wanted` (included), or until the deadline.
std::vector<Event> read_until(ChangeStream& stream, const Change& wanted) {
  std::vector<Event> events;
  if (!wait_for(stream, wanted, events)) {
    ADD_FAILURE() << "never received " << tavo_platform::watch::debug_string(wanted) << "; got:\n"
                  << describe(events);
  }
  return events;
}

bool contains(const std::vector<Event>& events, const Change& c) {
  return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.change == c; });
}

bool mentions(const std::vector<Event>& events, const fs::path& p) {
  return std::any_of(events.begin(), events.end(), [&](const Event& e) {
    const fs::path* path = tavo_platform::watch::change_path(e.change);
    return path != nullptr && path->native().starts_with(p.native());
  });
}

class WatchTest : public ::testing::Test {
 protected:
  WatchTest() : root_(tmp_ / "root") { fs::create_directories(root_); }

  ChangeStream watch(std::shared_ptr<const tavo_platform::rules::ExcludeRules> rules = nullptr,
                     fs::path root = {}) {
    InotifyWatcher watcher(0ns, std::move(rules));
    auto stream = watcher.watch({root.empty() ? root_ : root}, std::nullopt);
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().message());
    if (!stream) std::abort();
    // The first pair is always the end of the (empty) replay.
    auto first = stream->recv_timeout(kDeadline);
    EXPECT_TRUE(first && first->change == Change(change::ReplayDone{}));
    return std::move(*stream);
  }

  tavo_test::TempDir tmp_;
  fs::path root_;
};

TEST_F(WatchTest, ReplayDoneComesFirstWithTheCurrentCursor) {
  InotifyWatcher watcher(0ns, nullptr);
  EXPECT_FALSE(watcher.supports_replay());
  touch(root_ / "before");  // nothing that happened before the watch is reported
  const auto before = watcher.current_cursor();
  auto stream = watcher.watch({root_}, /*since=*/12345);
  ASSERT_TRUE(stream.has_value());
  auto first = stream->recv_timeout(kDeadline);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->change, Change(change::ReplayDone{}));
  EXPECT_GE(first->cursor, before);
  EXPECT_LE(first->cursor, watcher.current_cursor());
  EXPECT_EQ(stream->recv_timeout(20ms).error(), RecvError::Timeout);
}

TEST_F(WatchTest, UnusableRootsFailAtOnce) {
  InotifyWatcher watcher(0ns, nullptr);
  const auto started = std::chrono::steady_clock::now();
  auto missing = watcher.watch({root_, tmp_ / "missing"}, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(missing.error().is<tavo_platform::PlatformError::EventSource>());
  touch(tmp_ / "file");
  auto file = watcher.watch({tmp_ / "file"}, std::nullopt);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().code(), std::errc::not_a_directory);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms);  // no retry delay
}

TEST_F(WatchTest, CreateModifyDeleteAndRename) {
  ChangeStream stream = watch();
  const fs::path a = root_ / "a.txt";
  const fs::path b = root_ / "b.txt";
  touch(a);
  auto events = read_until(stream, change::Created{a});
  append(a, "hello");
  auto more = read_until(stream, change::Modified{a});
  events.insert(events.end(), more.begin(), more.end());
  fs::rename(a, b);
  more = read_until(stream, change::Created{b});
  ASSERT_GE(more.size(), 2u);
  EXPECT_EQ(more[more.size() - 2].change, Change(change::Deleted{a}));  // rename = delete + create
  events.insert(events.end(), more.begin(), more.end());
  fs::remove(b);
  more = read_until(stream, change::Deleted{b});
  events.insert(events.end(), more.begin(), more.end());

  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_LT(events[i - 1].cursor, events[i].cursor) << describe(events);
  }
  EXPECT_FALSE(contains(events, change::Renamed{a, b}));
}

TEST_F(WatchTest, FolderContentChangesSayNothingAboutTheFolder) {
  const fs::path dir = root_ / "dir";
  fs::create_directories(dir);
  ChangeStream stream = watch();
  touch(dir / "x");
  fs::permissions(dir, fs::perms::owner_all);  // attributes of a folder: nothing
  touch(root_ / "marker");
  auto events = read_until(stream, change::Created{root_ / "marker"});
  EXPECT_TRUE(contains(events, change::Created{dir / "x"}));
  EXPECT_FALSE(contains(events, change::Modified{dir})) << describe(events);
}

TEST_F(WatchTest, NewFoldersAreWatchedAndRescanned) {
  ChangeStream stream = watch();
  // A tree made faster than any watch can be added: its files are covered by a rescan.
  const fs::path top = root_ / "new";
  fs::create_directories(top / "b" / "c");
  touch(top / "b" / "c" / "early.txt");
  touch(root_ / "marker");
  auto events = read_until(stream, change::Created{root_ / "marker"});
  EXPECT_TRUE(contains(events, change::Created{top}));
  EXPECT_TRUE(contains(events, change::RescanSubtree{top}));
  // Events arrive in order, so by the marker every folder made before it is watched.
  touch(top / "b" / "c" / "late.txt");
  read_until(stream, change::Created{top / "b" / "c" / "late.txt"});
}

TEST_F(WatchTest, MovedFoldersAreFollowed) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside / "inner");
  ChangeStream stream = watch();

  // Moved in from outside: created, rescanned, watched.
  fs::rename(outside, root_ / "in");
  read_until(stream, change::RescanSubtree{root_ / "in"});
  touch(root_ / "in" / "inner" / "x");
  read_until(stream, change::Created{root_ / "in" / "inner" / "x"});

  // Moved within the root: events below it carry the new name.
  fs::rename(root_ / "in", root_ / "moved");
  auto events = read_until(stream, change::RescanSubtree{root_ / "moved"});
  EXPECT_TRUE(contains(events, change::Deleted{root_ / "in"}));
  touch(root_ / "moved" / "inner" / "y");
  events = read_until(stream, change::Created{root_ / "moved" / "inner" / "y"});
  EXPECT_FALSE(mentions(events, root_ / "in")) << describe(events);

  // Moved out: deleted, and no longer watched.
  fs::rename(root_ / "moved", tmp_ / "gone");
  read_until(stream, change::Deleted{root_ / "moved"});
  touch(tmp_ / "gone" / "inner" / "z");
  touch(root_ / "marker");
  events = read_until(stream, change::Created{root_ / "marker"});
  EXPECT_FALSE(mentions(events, root_ / "moved")) << describe(events);
}

TEST_F(WatchTest, ExcludedFoldersAreNotWatched) {
  fs::create_directories(root_ / ".git" / "objects");
  fs::create_directories(root_ / "src");
  auto rules = std::make_shared<tavo_platform::rules::ExcludeRules>(
      tavo_platform::rules::platform_default(tmp_ / "home"));
  ChangeStream stream = watch(rules);

  touch(root_ / ".git" / "objects" / "o1");
  fs::create_directories(root_ / "node_modules" / "pkg");
  touch(root_ / "src" / "main.c");
  auto events = read_until(stream, change::Created{root_ / "src" / "main.c"});
  EXPECT_FALSE(mentions(events, root_ / ".git")) << describe(events);
  // The new excluded folder itself is reported (the consumer filters it) but never watched.
  EXPECT_TRUE(contains(events, change::Created{root_ / "node_modules"}));
  EXPECT_FALSE(contains(events, change::RescanSubtree{root_ / "node_modules"}));
  touch(root_ / "node_modules" / "pkg" / "index.js");
  touch(root_ / "marker");
  events = read_until(stream, change::Created{root_ / "marker"});
  EXPECT_FALSE(mentions(events, root_ / "node_modules")) << describe(events);
}

TEST_F(WatchTest, RootThroughSymbolicLinkIsReportedInTheGivenForm) {
  const fs::path link = tmp_ / "link";
  fs::create_directory_symlink(root_, link);
  ChangeStream stream = watch(nullptr, link);
  fs::create_directories(root_ / "sub");
  read_until(stream, change::RescanSubtree{link / "sub"});
  touch(root_ / "sub" / "x");
  read_until(stream, change::Created{link / "sub" / "x"});
}

TEST_F(WatchTest, DeletedRootAsksForRescanAndComesBack) {
  fs::create_directories(root_ / "a" / "b");
  ChangeStream stream = watch();
  fs::remove_all(root_);
  read_until(stream, change::RescanAll{});
  // Once the root exists again it is watched anew (looked for every second). It comes back
  // whole, in one rename, so its folder c is there when the root is found.
  fs::create_directories(tmp_ / "staging" / "c");
  fs::rename(tmp_ / "staging", root_);
  read_until(stream, change::RescanAll{});
  touch(root_ / "c" / "x");
  read_until(stream, change::Created{root_ / "c" / "x"});
}

TEST_F(WatchTest, MovedRootAsksForRescanAndIsNotFollowed) {
  ChangeStream stream = watch();
  fs::rename(root_, tmp_ / "elsewhere");
  read_until(stream, change::RescanAll{});
  touch(tmp_ / "elsewhere" / "x");
  fs::create_directories(root_);
  read_until(stream, change::RescanAll{});  // the root path is back
  touch(root_ / "marker");
  auto events = read_until(stream, change::Created{root_ / "marker"});
  EXPECT_FALSE(contains(events, change::Created{root_ / "x"})) << describe(events);
}

TEST_F(WatchTest, RenamedParentOfRootAsksForRescanAndRootIsLookedForAgain) {
  // Renaming a folder above the root sends no event at all; only the root's identity shows it.
  const fs::path root = tmp_ / "parent" / "root";
  fs::create_directories(root / "sub");
  ChangeStream stream = watch(nullptr, root);
  fs::rename(tmp_ / "parent", tmp_ / "parent2");
  read_until(stream, change::RescanAll{});
  // The folder that was watched is elsewhere now: nothing in it is reported under the old path.
  touch(tmp_ / "parent2" / "root" / "x");
  touch(tmp_ / "parent2" / "root" / "sub" / "y");
  fs::create_directories(root);  // a new folder where the root was: watched anew
  auto events = read_until(stream, change::RescanAll{});
  touch(root / "marker");
  auto more = read_until(stream, change::Created{root / "marker"});
  events.insert(events.end(), more.begin(), more.end());
  EXPECT_FALSE(contains(events, change::Created{root / "x"})) << describe(events);
  EXPECT_FALSE(contains(events, change::Created{root / "sub" / "y"})) << describe(events);
}

TEST_F(WatchTest, RootLinkPointedElsewhereAsksForRescanAndWatchesTheNewFolder) {
  const fs::path other = tmp_ / "other";
  fs::create_directories(other);
  const fs::path link = tmp_ / "link";
  fs::create_directory_symlink(root_, link);
  ChangeStream stream = watch(nullptr, link);
  fs::create_directory_symlink(other, tmp_ / "link.new");
  fs::rename(tmp_ / "link.new", link);  // atomically: the path never stops leading to a folder
  read_until(stream, change::RescanAll{});
  touch(other / "x");
  read_until(stream, change::Created{link / "x"});
  touch(root_ / "old");
  touch(other / "marker");
  auto events = read_until(stream, change::Created{link / "marker"});
  EXPECT_FALSE(contains(events, change::Created{link / "old"})) << describe(events);
}

TEST_F(WatchTest, LockedFoldersAreWatchedOnceOpened) {
  // Root watches any folder whatever its mode, so the watcher runs as an unprivileged user, in a
  // root folder that user owns.
  fs::permissions(tmp_.path(), fs::perms::all);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
  }
  const fs::path locked = root_ / "locked";
  const fs::path late = root_ / "late";
  auto seen = tavo_test::unprivileged([&]() -> std::string {
    const auto make_file = [](const fs::path& p) {
      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
    std::error_code ec;
    fs::create_directories(locked / "inner", ec);
    if (ec || ::chmod(locked.c_str(), 0) != 0) return "set-up failed";
    InotifyWatcher watcher(0ns, nullptr);
    auto stream = watcher.watch({root_}, std::nullopt);
    if (!stream) return "watch failed: " + stream.error().message();
    std::vector<Event> events;
    // Locked at watch start, and locked from its creation on.
    if (::mkdir(late.c_str(), 0) != 0 || !make_file(root_ / "marker")) return "set-up failed";
    if (!wait_for(*stream, change::Created{root_ / "marker"}, events))
      return "no marker\n" + describe(events);
    if (contains(events, change::RescanSubtree{late})) return "locked folder rescanned\n" + describe(events);
    ::chmod(locked.c_str(), 0755);
    ::chmod(late.c_str(), 0755);
    if (!wait_for(*stream, change::RescanSubtree{late}, events) ||
        !contains(events, change::RescanSubtree{locked})) {
      return "no rescan once opened\n" + describe(events);
    }
    if (!make_file(locked / "inner" / "x") || !make_file(late / "y")) return "set-up failed";
    if (!wait_for(*stream, change::Created{late / "y"}, events) ||
        !contains(events, change::Created{locked / "inner" / "x"})) {
      return "opened folders not watched\n" + describe(events);
    }
    return "ok";
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "ok");
}

TEST_F(WatchTest, DroppingTheGuardStopsTheReader) {
  ChangeStream stream = watch();
  // The stream is seen working before the flood starts: a flood alone can overflow the kernel's
  // queue on a loaded machine before the first event is read.
  touch(root_ / "first");
  read_until(stream, change::Created{root_ / "first"});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path p = root_ / ("f" + std::to_string(i % 50));
      touch(p);
      ::unlink(p.c_str());
    }
  });
  // The reader is busy with the flood when the guard goes.
  ASSERT_TRUE(stream.rx.recv_timeout(kDeadline).has_value());

  auto rx = std::move(stream.rx);
  stream.guard.reset();  // returns only once the reader has stopped
  // What was sent before is still readable; then the channel reports that it is over.
  std::expected<Event, RecvError> next;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  do {
    next = rx.recv_timeout(50ms);
  } while (next && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(next.error(), RecvError::Disconnected);
  stop = true;
  writer.join();
  touch(root_ / "after");
  EXPECT_EQ(rx.recv_timeout(50ms).error(), RecvError::Disconnected);
}

TEST_F(WatchTest, DefaultWatcherWatches) {
  auto watcher = tavo_platform::watch::default_watcher();
  auto stream = watcher->watch({root_}, std::nullopt);
  ASSERT_TRUE(stream.has_value());
  touch(root_ / "x");
  auto events = read_until(*stream, change::Created{root_ / "x"});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().change, Change(change::ReplayDone{}));
}

TEST_F(WatchTest, JournalIdNamesTheFileSystem) {
  InotifyWatcher watcher(0ns, nullptr);
  auto missing = watcher.journal_id(tmp_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  fs::create_directories(tmp_ / "other");
  auto a = watcher.journal_id(root_);
  auto b = watcher.journal_id(tmp_ / "other");
  ASSERT_TRUE(a && a->has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);  // same file system
  auto proc = watcher.journal_id("/proc");
  ASSERT_TRUE(proc.has_value());
  EXPECT_NE(*a, *proc);
}

// ---- the folder tree, with faults injected ----

class WatchTreeTest : public ::testing::Test {
 protected:
  WatchTreeTest() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), root_(tmp_ / "root") {
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(root_ / "c");
  }
  ~WatchTreeTest() override { ::close(fd_); }

  int fd_;
  tavo_test::TempDir tmp_;
  fs::path root_;
};

TEST_F(WatchTreeTest, QueueOverflowAsksForRescanAll) {
  tavo_platform::inotify::WatchTree tree(fd_, {root_}, nullptr);
  std::vector<Event> out;
  ASSERT_TRUE(tree.watch_roots(out).has_value());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(tree.watch_count(), 4u);

  // A buffer as the kernel hands it over: an overflow record, then an ordinary event.
  alignas(inotify_event) std::byte buffer[2 * sizeof(inotify_event) + 16]{};
  inotify_event overflow{};
  overflow.wd = -1;
  overflow.mask = IN_Q_OVERFLOW;
  std::memcpy(buffer, &overflow, sizeof overflow);
  out.clear();
  tree.handle_buffer(std::span(buffer, sizeof(inotify_event)), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].change, Change(change::RescanAll{}));
}

TEST_F(WatchTreeTest, RunningOutOfWatchesAsksForRescanAll) {
  static std::atomic<int> budget;
  tavo_platform::inotify::Sys sys;
  sys.add_watch = [](int fd, const char* path, std::uint32_t mask) {
    if (budget-- <= 0) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  budget = 2;  // the root and one folder below it
  tavo_platform::inotify::WatchTree tree(fd_, {root_}, nullptr, sys);
  std::vector<Event> out;
  ASSERT_TRUE(tree.watch_roots(out).has_value());  // partial coverage is not a failure
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].change, Change(change::RescanAll{}));
  EXPECT_TRUE(tree.is_watched(root_));
  EXPECT_FALSE(tree.has_lost_roots());

  // A new folder that cannot be watched: reported, no rescan of it, but a RescanAll.
  out.clear();
  fs::create_directories(root_ / "d");
  tree.handle(1, IN_CREATE | IN_ISDIR, "d", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].change, Change(change::Created{root_ / "d"}));
  EXPECT_EQ(out[1].change, Change(change::RescanAll{}));

  // No room even for the root: it is looked for again later, and counts once it fits.
  budget = 0;
  tavo_platform::inotify::WatchTree starved(fd_, {root_}, nullptr, sys);
  out.clear();
  ASSERT_TRUE(starved.watch_roots(out).has_value());
  EXPECT_TRUE(starved.has_lost_roots());
  budget = 100;
  out.clear();
  starved.retry_lost_roots(out);
  EXPECT_FALSE(starved.has_lost_roots());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().change, Change(change::RescanAll{}));
}

TEST_F(WatchTreeTest, LockedFolderIsRetriedWhenAttributesAroundItChange) {
  // The kernel's refusal, injected: folders whose name is in `g_locked` cannot be watched.
  static std::set<std::string> g_locked;
  tavo_platform::inotify::Sys sys;
  sys.add_watch = [](int fd, const char* path, std::uint32_t mask) {
    if (g_locked.contains(fs::path(path).filename().native())) {
      errno = EACCES;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  struct Case {
    const char* what;
    std::string_view name;  // of the event on the root's watch (descriptor 1)
    std::uint32_t mask;
  };
  for (const Case& c : {Case{"the folder's own attributes", "a", IN_ATTRIB | IN_ISDIR},
                        Case{"the attributes of a folder around it", "", IN_ATTRIB}}) {
    SCOPED_TRACE(c.what);
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    g_locked = {"a"};
    tavo_platform::inotify::WatchTree tree(fd, {root_}, nullptr, sys);
    std::vector<Event> out;
    ASSERT_TRUE(tree.watch_roots(out).has_value());
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(tree.is_blocked(root_ / "a"));
    EXPECT_FALSE(tree.is_watched(root_ / "a"));

    tree.handle(1, c.mask, c.name, out);  // still locked: nothing
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(tree.is_blocked(root_ / "a"));

    g_locked.clear();
    tree.handle(1, c.mask, c.name, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].change, Change(change::RescanSubtree{root_ / "a"}));
    EXPECT_TRUE(tree.is_watched(root_ / "a"));
    EXPECT_TRUE(tree.is_watched(root_ / "a" / "b"));
    EXPECT_FALSE(tree.is_blocked(root_ / "a"));
    ::close(fd);
  }

  // A locked folder that is deleted is forgotten.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  g_locked = {"b"};
  tavo_platform::inotify::WatchTree tree(fd, {root_}, nullptr, sys);
  std::vector<Event> out;
  ASSERT_TRUE(tree.watch_roots(out).has_value());
  EXPECT_TRUE(tree.is_blocked(root_ / "a" / "b"));
  tree.handle(1, IN_DELETE | IN_ISDIR, "a", out);
  EXPECT_FALSE(tree.is_blocked(root_ / "a" / "b"));
  ::close(fd);
  g_locked.clear();
}

TEST(Coalesce, KeepsTheLastOfRepeatsWithNothingInBetween) {
  using tavo_platform::inotify::coalesce;
  const fs::path a = "/r/a";
  const fs::path b = "/r/b";
  const std::vector<Event> in{
      {change::Modified{a}, 1}, {change::Modified{a}, 2}, {change::Created{b}, 3},
      {change::Modified{a}, 4}, {change::RescanAll{}, 5}, {change::Deleted{b}, 6},
      {change::Created{b}, 7},  {change::Deleted{b}, 8},  {change::RescanAll{}, 9},
  };
  const std::vector<Event> expected{
      {change::Created{b}, 3}, {change::Modified{a}, 4}, {change::Deleted{b}, 6},
      {change::Created{b}, 7}, {change::Deleted{b}, 8},  {change::RescanAll{}, 9},
  };
  EXPECT_EQ(coalesce(in), expected);
}

TEST(ChangeDebugForm, NamesTheVariantAndPayload) {
  using tavo_platform::watch::debug_string;
  EXPECT_EQ(debug_string(change::Created{"/a/b"}), "Created(\"/a/b\")");
  EXPECT_EQ(debug_string(change::Renamed{"/a", "/b"}), "Renamed { from: \"/a\", to: \"/b\" }");
  EXPECT_EQ(debug_string(change::RescanAll{}), "RescanAll");
}

}  // namespace
