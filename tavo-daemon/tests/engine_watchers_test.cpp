// Root watchers in this process, with the real inotify watcher (wrapped where a test makes watch
// starts fail) and the service's readiness watcher.
#include "daemon_process.hpp"
#include "engine_support.hpp"
#include "env_guard.hpp"
#include "tavo_daemon/daemon.hpp"

namespace {

namespace fs = std::filesystem;
namespace tpw = tavo_platform::watch;
using namespace std::chrono_literals;
using tavo_daemon::State;
using tavo_daemon_test::EnvGuard;
using tavo_daemon_test::eventually;
using tavo_daemon_test::LogCapture;

// Counts watch calls; never delivers a change.
class StubWatcher final : public tpw::Watcher {
 public:
  std::expected<tpw::ChangeStream, tavo_platform::PlatformError> watch(const std::vector<fs::path>&,
                                                                       std::optional<tpw::Cursor>) override {
    ++calls;
    auto [tx, rx] = tpw::change_channel();
    // A copy of the sender is kept so the channel still has a sending end after this call returns.
    senders.push_back(tx);
    return tpw::ChangeStream(std::move(rx), nullptr);
  }
  bool supports_replay() const override { return false; }
  // This cursor and the journal id "j" are arbitrary marks: seeing them through the wrapper shows
  // that it forwards to the inner watcher.
  tpw::Cursor current_cursor() const override { return 7; }
  std::expected<std::optional<std::string>, tavo_platform::PlatformError> journal_id(
      const fs::path&) const override {
    return std::optional<std::string>("j");
  }
  int calls = 0;
  std::vector<tpw::ChangeSender> senders;
};

TEST(WatchFailures, TheWrapperFollowsTheEnvironmentAndFailsTheFirstAttempts) {
  // Text that is not a positive number leaves the watcher unwrapped, so the cast still finds the
  // stub itself. Each round has its own guard, which undoes the variable before the next value.
  for (const char* v : {"abc", "0", "", "-2"}) {
    EnvGuard env;
    env.set("TAVO_TEST_WATCH_FAIL", v);
    auto w = tavo_daemon::test_watch_failures::wrap(std::make_unique<StubWatcher>());
    EXPECT_TRUE(dynamic_cast<StubWatcher*>(w.get())) << v;
  }
  EnvGuard env;
  // A leading plus sign is accepted, so this asks for two failures.
  env.set("TAVO_TEST_WATCH_FAIL", "+2");
  EXPECT_FALSE(tavo_daemon::test_watch_failures::wrap(nullptr));
  auto stub = std::make_unique<StubWatcher>();
  // The wrapper takes ownership of the stub; this plain pointer is valid only while w lives and is
  // used for the final count.
  StubWatcher* inner = stub.get();
  auto w = tavo_daemon::test_watch_failures::wrap(std::move(stub));
  ASSERT_TRUE(dynamic_cast<tavo_daemon::test_watch_failures::FailFirst*>(w.get()));
  EXPECT_EQ(w->current_cursor(), 7u);
  EXPECT_FALSE(w->supports_replay());
  EXPECT_EQ(w->journal_id("/x").value(), std::optional<std::string>("j"));
  // The two failing attempts are answered by the wrapper alone. The third reaches the stub, which
  // is why its count ends at 1 and not 3.
  for (int i = 0; i < 2; ++i) {
    auto failed = w->watch({"/x"}, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "FSEventStreamStart 失败（测试）");
  }
  EXPECT_TRUE(w->watch({"/x"}, std::nullopt));
  EXPECT_EQ(inner->calls, 1);
}

TEST(WatchFailures, RetryDelayFromTheEnvironment) {
  // Unparsable, negative and empty values fall back to 10 seconds, while "0" is taken as it stands
  // and means no delay.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"+3", 3}, {"abc", 10}, {"-5", 10}, {"", 10}, {"0", 0}};
  for (auto [v, secs] : cases) {
    EnvGuard env;
    env.set("TAVO_WATCH_RETRY_SECS", v);
    EXPECT_EQ(tavo_daemon::watch_retry_delay().count(), secs) << v;
  }
  EnvGuard env;
  // This is the largest unsigned 64-bit number. The delay must stay very long, yet small enough
  // that adding it to the current time or doubling it stays positive, because the retry loop
  // doubles its delay.
  env.set("TAVO_WATCH_RETRY_SECS", "18446744073709551615");
  const auto huge = tavo_daemon::watch_retry_delay();
  EXPECT_GT(huge, std::chrono::hours(24 * 365));
  EXPECT_GT((std::chrono::steady_clock::now() + huge).time_since_epoch().count(), 0);
  EXPECT_GT((huge * 2).count(), 0) << "the doubling never wraps";
}

// A record over a fresh store with roots under the test folder, its watchers and readiness
// watcher on threads.
class Watchers : public ::testing::Test {
 protected:
  // All roots share one enumerator and one watcher, while each has its own thread. One further
  // thread runs the readiness watcher that the tests wait on through ready().
  void start(std::vector<fs::path> roots, std::unique_ptr<tpw::Watcher> watcher = tpw::default_watcher()) {
    auto c = tavo_daemon_test::base_config(dir);
    c.roots = roots;
    shared = tavo_daemon_test::make_record(std::move(c));
    ASSERT_TRUE(shared);
    threads = std::make_unique<tavo_daemon_test::Threads>(*shared);
    // The state is set before any thread starts; set later, it could overwrite a Ready already
    // reached.
    shared->set_state(State::Reconciling);
    std::shared_ptr<const tavo_platform::Enumerator> enumerator = tavo_platform::default_enumerator({});
    std::shared_ptr<tpw::Watcher> shared_watcher = std::move(watcher);
    for (const auto& root : roots) {
      // The lambda copies the root and both shared pointers, since the loop variable and the
      // locals are gone while the thread still runs.
      threads->spawn([this, root, enumerator, shared_watcher] {
        auto done = tavo_daemon::watch_root(*shared, root, enumerator, shared_watcher);
        EXPECT_TRUE(done) << done.error().full();
      });
    }
    threads->spawn([this] { tavo_daemon::ready_watch(*shared); });
  }
  // Threads are stopped here, before the fixture's members go. The member order gives the same
  // protection: threads is declared last and therefore destroyed first, ahead of the record it
  // refers to.
  void TearDown() override {
    if (threads) threads->stop();
  }
  // A store failure gives -1, which can't be taken for an empty source, so a polling test simply
  // tries again.
  std::int64_t items_under(const fs::path& root) {
    auto id = shared->store.ensure_source("fs", root.string());
    if (!id) return -1;
    auto rows = shared->store.list_uris(*id);
    return rows ? static_cast<std::int64_t>(rows->size()) : -1;
  }
  bool ready() { return shared->state.load() == State::Ready; }

  tavo_test::TempDir dir;
  EnvGuard env;
  std::unique_ptr<tavo_daemon::Shared> shared;
  std::unique_ptr<tavo_daemon_test::Threads> threads;
};

TEST_F(Watchers, FailedStartsRetryWithADoublingDelayAndReadyComesAfterTheFirstPass) {
  env.set("TAVO_WATCH_RETRY_SECS", "1");
  tavo_daemon_test::write_file(dir / "a/one.txt", "one");
  LogCapture logs;
  // Attempt 1 fails and waits 1 s, attempt 2 fails and waits 2 s, and attempt 3 starts watching
  // about 3 s in. A comparison runs with each attempt, so three finished comparisons mark the
  // working one.
  start({dir / "a"},
        std::make_unique<tavo_daemon::test_watch_failures::FailFirst>(tpw::default_watcher(), 2));
  ASSERT_TRUE(eventually([&] { return ready(); }, 3s)) << "Ready after the first comparison";
  // Exactly one failure is expected here, as Ready has to arrive within the first one-second delay
  // and not wait for a working watch.
  EXPECT_EQ(logs.count("监听没开起来，稍后重试"), 1u);
  ASSERT_TRUE(eventually([&] { return logs.count("监听没开起来，稍后重试") == 2; }, 5s));
  const auto retries = logs.starting("监听没开起来，稍后重试");
  EXPECT_NE(retries[0].find("retry_secs=1"), std::string::npos) << retries[0];
  EXPECT_NE(retries[1].find("retry_secs=2"), std::string::npos) << retries[1];
  // The third start watches: a new file is followed.
  ASSERT_TRUE(eventually([&] { return logs.count("启动对账完成") == 3; }, 6s));
  // Written only after the third comparison has finished, so the watch has to pick it up.
  tavo_daemon_test::write_file(dir / "a/two.txt", "two");
  EXPECT_TRUE(eventually([&] { return items_under(dir / "a") == 2; }));
  EXPECT_EQ(logs.count("监听没开起来，稍后重试"), 2u);
}

TEST_F(Watchers, AStoreFailureIsLoggedRetriedAndDoesNotHoldReady) {
  env.set("TAVO_WATCH_RETRY_SECS", "1");
  tavo_daemon_test::write_file(dir / "a/one.txt", "one");
  tavo_daemon_test::write_file(dir / "b/two.txt", "two");
  // Used for its database path only. start() builds its own configuration with the same path and
  // so opens the prepared file.
  auto c = tavo_daemon_test::base_config(dir);
  {
    auto store = tavo_core::store::sqlite::SqliteStore::open(c.db);
    ASSERT_TRUE(store);
    // The trigger aborts inserts into meta whose key begins with "source.". It is part of the
    // database schema, so it outlives this connection and also hits the store that start() opens
    // later.
    ASSERT_TRUE(store->write([](tavo_core::store::sqlite::Connection& conn) {
      return conn.exec(
          "CREATE TRIGGER injected BEFORE INSERT ON meta WHEN NEW.key LIKE 'source.%' "
          "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    }));
  }
  LogCapture logs;
  start({dir / "a", dir / "b"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 5s)) << "both roots failed their first pass";
  // Both roots fail at least once, and a retry after 1 s may already have added more lines, hence
  // no exact count.
  EXPECT_GE(logs.count("监听线程出错："), 2u);
  EXPECT_NE(logs.starting("监听线程出错：")[0].find("injected failure"), std::string::npos);
  EXPECT_EQ(shared->pending_reconciles.load(), 0u) << "lowered once per root";
  EXPECT_EQ(items_under(dir / "a"), 0);
  // With the trigger gone, the next retry of each root can finish its pass without a restart of
  // the threads.
  ASSERT_TRUE(shared->store.write(
      [](tavo_core::store::sqlite::Connection& conn) { return conn.exec("DROP TRIGGER injected"); }));
  EXPECT_TRUE(eventually([&] { return items_under(dir / "a") == 1 && items_under(dir / "b") == 1; }));
  tavo_daemon_test::write_file(dir / "a/three.txt", "three");
  EXPECT_TRUE(eventually([&] { return items_under(dir / "a") == 2; })) << "the root is followed again";
  EXPECT_EQ(shared->pending_reconciles.load(), 0u);
}

// The daily comparison runs while the user is idle (the detector is the configured Fixed one).
TEST_F(Watchers, TheDailyComparisonWaitsForAnIdleUser) {
  // One value lies well below a minute and one well above, so a single loop shows both the waiting
  // and the running case.
  for (const std::uint64_t idle : {10u, 300u}) {
    tavo_test::TempDir local;
    tavo_daemon_test::write_file(local / "a/one.txt", "one");
    LogCapture logs;
    auto c = tavo_daemon_test::base_config(local);
    c.roots = {local / "a"};
    c.idle_secs = idle;
    // Each round needs its own idle setting, so the test builds its own record and leaves the
    // fixture's empty; TearDown copes with that.
    auto rec = tavo_daemon_test::make_record(std::move(c));
    ASSERT_TRUE(rec);
    tavo_daemon_test::Threads t(*rec);
    std::shared_ptr<const tavo_platform::Enumerator> enumerator = tavo_platform::default_enumerator({});
    std::shared_ptr<tpw::Watcher> w = tpw::default_watcher();
    t.spawn([&] { (void)tavo_daemon::watch_root(*rec, local / "a", enumerator, w); });
    // The first pass has to be over before the timestamp below is written, or it could replace the
    // value with a fresh one.
    ASSERT_TRUE(eventually([&] { return rec->pending_reconciles.load() == 0; }));
    const auto source = rec->store.ensure_source("fs", (local / "a").string()).value();
    // A time this far back makes the daily comparison due at once, leaving the idle time as the
    // only thing that can hold it back.
    ASSERT_TRUE(rec->store.set_meta("source." + std::to_string(source) + ".last_full_reconcile_at", "1"));
    if (idle < 60) {
      // Nothing can be polled for when the expected result is that nothing happens, so the test
      // waits a fixed time.
      std::this_thread::sleep_for(800ms);
      EXPECT_EQ(logs.count("定期对账完成"), 0u) << "the user is at the keyboard";
    } else {
      EXPECT_TRUE(eventually([&] { return logs.count("定期对账完成") == 1; }));
    }
  }
}

TEST_F(Watchers, ReindexWithTwoRootsActsOnce) {
  tavo_daemon_test::write_file(dir / "a/one.txt", "one");
  tavo_daemon_test::write_file(dir / "b/two.txt", "two");
  LogCapture logs;
  start({dir / "a", dir / "b"});
  ASSERT_TRUE(eventually([&] { return ready() && logs.count("启动对账完成") == 2; }));
  // Both root threads see this one flag, and the request must still be acted on once.
  shared->reindex.store(true);
  ASSERT_TRUE(eventually([&] { return logs.count("重建索引：重新比对整个目录") >= 1; }));
  // Leaves the other root's thread time to react as well, so a second line would show up in the
  // exact count.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(logs.count("重建索引：重新比对整个目录"), 1u);
  EXPECT_FALSE(shared->reindex.load());
}

TEST_F(Watchers, ARootDeletedGoesOfflineKeepsItsItemsAndComesBack) {
  tavo_daemon_test::write_file(dir / "a/one.txt", "one");
  tavo_daemon_test::write_file(dir / "a/sub/two.txt", "two");
  start({dir / "a"});
  // Three items: one.txt, sub/two.txt and the folder sub itself.
  ASSERT_TRUE(eventually([&] { return ready() && items_under(dir / "a") == 3; }));
  const auto source = shared->store.ensure_source("fs", (dir / "a").string()).value();
  const std::vector<std::pair<std::string, std::string>> tag = {{"topic", "keep"}};
  const auto tagged = shared->store.list_uris(source)->front().id;
  // The user's tag is attached to an item that is about to vanish from disk; its survival shows
  // that the rows were kept and not deleted and created anew.
  ASSERT_TRUE(shared->store.add_tags(tagged, tag, "user"));
  fs::remove_all(dir / "a");
  // A failed read counts as not offline here and as offline in the later wait for the return, so a
  // store error can't satisfy either wait.
  ASSERT_TRUE(eventually([&] { return shared->store.is_offline(source).value_or(false); }));
  EXPECT_EQ(items_under(dir / "a"), 3) << "a missing root deletes nothing";
  EXPECT_EQ(shared->store.tags_for(tagged)->size(), 1u);
  // Writing the file also creates the missing root folder again.
  tavo_daemon_test::write_file(dir / "a/one.txt", "one again");
  // While it is missing the pass repeats every 30 s; a loaded sanitizer build can take a while
  // more for the pass itself.
  EXPECT_TRUE(eventually([&] { return !shared->store.is_offline(source).value_or(true); }, 90s));
  // Back online, a normal comparison applies: sub and two.txt are really gone, so 3 items become
  // 1.
  EXPECT_TRUE(eventually([&] { return items_under(dir / "a") == 1; }, 30s));
}

}  // namespace
