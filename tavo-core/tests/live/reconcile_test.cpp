// Start-up verdicts with a stand-in watcher, the real inotify watcher's start-up, and the
// boundaries of the periodic comparison.
#include "tavo_core/index/reconcile.hpp"

#include "live_support.hpp"

namespace live_test {
namespace {

namespace rc = tavo_core::index::reconcile;
namespace tw = tavo_platform::watch;
using rc::History;

// A watcher whose history is given by the test: `replay` is delivered (then ReplayDone) when a
// watch starts from a cursor, else ReplayDone alone.
class ScriptedWatcher final : public tw::Watcher {
 public:
  bool replay_supported = true;
  // Matches the journal most verdict cases store, so that a mismatch has to be set up on purpose.
  std::optional<std::string> journal = "journal-1";
  tw::Cursor cursor_now = 500;
  std::vector<tw::Change> replay;
  bool fail_watch = false;
  bool send_replay_done = true;
  // The cursor the start-up code passed in, kept for the tests to check; a failed watch leaves it
  // empty.
  std::optional<tw::Cursor> watched_since;

  std::expected<tw::ChangeStream, tavo_platform::PlatformError> watch(
      const std::vector<fs::path>&, std::optional<tw::Cursor> since) override {
    if (fail_watch) return std::unexpected(tavo_platform::PlatformError::io(EMFILE, "inotify"));
    watched_since = since;
    auto [tx, rx] = tw::change_channel();
    // Replayed changes are numbered on from the given cursor: from 7, a single change is sent as 8
    // and ReplayDone carries 8 as well. Without a cursor, ReplayDone carries `cursor_now`.
    tw::Cursor c = since.value_or(cursor_now);
    if (since) {
      for (const auto& ch : replay) tx.send(ch, ++c);
    }
    if (send_replay_done) tx.send(tw::change::ReplayDone{}, c);
    // The guard holds a sender for as long as the stream lives. Without it the last sender would
    // go when this function returns, and the stream would end after the queued changes instead of
    // staying open.
    struct Guard final : tw::StreamGuard {
      explicit Guard(tw::ChangeSender s) : tx(std::move(s)) {}
      tw::ChangeSender tx;
    };
    return tw::ChangeStream(std::move(rx), std::make_unique<Guard>(std::move(tx)));
  }
  bool supports_replay() const override { return replay_supported; }
  tw::Cursor current_cursor() const override { return cursor_now; }
  std::expected<std::optional<std::string>, tavo_platform::PlatformError> journal_id(
      const fs::path&) const override {
    return journal;
  }
};

class FixedIdle final : public tavo_platform::idle::IdleDetector {
 public:
  std::chrono::seconds idle{3600};
  tavo_platform::idle::SystemSignals signals() const override {
    tavo_platform::idle::SystemSignals s;
    s.idle = idle;
    return s;
  }
};

class ReconcileTest : public LiveFixture {
 protected:
  // Tells a missing key from a failed read: both give nullopt, but the failed read also fails the
  // test.
  std::optional<std::string> meta(const std::string& key) {
    auto v = store->get_meta(key);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
};

TEST_F(ReconcileTest, FirstStartWritesEveryKey) {
  write_file(root / "a.txt", "a");
  auto live = make_live();
  ScriptedWatcher w;
  auto r = rc::startup(*live, w);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->first.has_value());
  EXPECT_EQ(r->second.history, History::NoCursor);
  EXPECT_EQ(r->second.diff.created, 1u);
  EXPECT_EQ(meta(rc::keys::cursor(source)), "500");
  EXPECT_EQ(meta(rc::keys::journal(source)), "journal-1");
  EXPECT_EQ(meta(rc::keys::last_full_reconcile_at(source)), std::to_string(clock->now()));
  EXPECT_EQ(meta(rc::keys::state(source)), "ready");
}

TEST_F(ReconcileTest, VerdictTable) {
  // One stored state and one watcher behaviour, with the verdict start-up must reach. An unset
  // cursor or journal keeps the reset value the loop writes before the case.
  struct Case {
    const char* name;
    bool replay_supported;
    std::optional<std::string> stored_cursor;
    std::optional<std::string> stored_journal;
    std::vector<tw::Change> replay;
    bool fail_watch;
    History expected;
  };
  const fs::path moved_from = root / "a.txt";
  const fs::path moved_to = root / "b.txt";
  // The cursor is parsed strictly: a minus sign or a trailing letter makes it count as none, while
  // a leading plus is accepted and read as 7. In the "dropped" case a RescanAll inside the replay
  // spoils the history even though an ordinary change came before it.
  const std::vector<Case> cases = {
      {"unsupported", false, "7", "journal-1", {}, false, History::Unsupported},
      {"no cursor", true, std::nullopt, "journal-1", {}, false, History::NoCursor},
      {"minus sign", true, "-7", "journal-1", {}, false, History::NoCursor},
      {"letter", true, "7a", "journal-1", {}, false, History::NoCursor},
      {"valid", true, "+7", "journal-1", {tw::change::Renamed{moved_from, moved_to}}, false, History::Valid},
      {"journal changed", true, "7", "journal-0", {}, false, History::JournalChanged},
      {"journal missing", true, "7", std::nullopt, {}, false, History::JournalChanged},
      {"dropped",
       true,
       "7",
       "journal-1",
       {tw::change::Created{moved_to}, tw::change::RescanAll{}},
       false,
       History::Dropped},
      {"watch failed", true, "7", "journal-1", {}, true, History::WatchFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store content per case: one file, indexed, then moved while "stopped".
    ASSERT_TRUE(store->clear_pending(source).has_value());
    // Start-up writes these keys, so without the reset a case would inherit the cursor and journal
    // of the one before.
    for (auto& key : {rc::keys::cursor(source), rc::keys::journal(source)}) {
      ASSERT_TRUE(store->set_meta(key, "").has_value());
    }
    fs::remove_all(root);
    write_file(moved_from, "moving file");
    auto live = make_live();
    ASSERT_TRUE(live->full_reconcile().has_value());
    // Read anew in each case, after the comparison has brought the store in line with the
    // recreated folder. The move below has to keep this id.
    const auto id = item_at(moved_from)->id;
    fs::rename(moved_from, moved_to);
    if (c.stored_cursor) ASSERT_TRUE(store->set_meta(rc::keys::cursor(source), *c.stored_cursor).has_value());
    if (c.stored_journal)
      ASSERT_TRUE(store->set_meta(rc::keys::journal(source), *c.stored_journal).has_value());
    ScriptedWatcher w;
    w.replay_supported = c.replay_supported;
    w.replay = c.replay;
    w.fail_watch = c.fail_watch;
    auto r = rc::startup(*live, w);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->second.history, c.expected);
    // A watch that cannot start is no error of start-up: the result has no stream, but the
    // comparison still runs.
    EXPECT_EQ(r->first.has_value(), !c.fail_watch);
    if (c.expected == History::Valid) {
      EXPECT_EQ(w.watched_since, std::optional<tw::Cursor>(7));
      // The replay applies the move first, so the comparison that follows has nothing left to
      // find. Counting it in both reports would mean it was handled twice.
      EXPECT_EQ(r->second.replay.renamed, 1u);
      EXPECT_EQ(r->second.diff.renamed, 0u);
    } else {
      // Holds for "dropped" too: the Created delivered ahead of the RescanAll must not show up as
      // replayed work.
      EXPECT_EQ(r->second.replay, LiveReport{});
      EXPECT_EQ(r->second.diff.renamed, 1u);  // the comparison finds the move by inode
    }
    EXPECT_EQ(item_at(moved_to)->id, id);
    EXPECT_EQ(meta(rc::keys::state(source)), "ready");
    auto pending = store->list_pending(source);
    ASSERT_TRUE(pending.has_value());
    // Hints taken in from the replay must be used up by the end of start-up, not left for a later
    // flush.
    EXPECT_TRUE(pending->empty());
  }
}

TEST_F(ReconcileTest, StreamEndingBeforeReplayDoneIsAnError) {
  auto live = make_live();
  class Closing final : public tw::Watcher {
   public:
    std::expected<tw::ChangeStream, tavo_platform::PlatformError> watch(const std::vector<fs::path>&,
                                                                        std::optional<tw::Cursor>) override {
      auto [tx, rx] = tw::change_channel();
      (void)tx;  // dropped at once: the stream ends before any ReplayDone
      // No guard and no other sender, so the receiver finds the channel closed as soon as it
      // reads.
      return tw::ChangeStream(std::move(rx), nullptr);
    }
    bool supports_replay() const override { return false; }
    tw::Cursor current_cursor() const override { return 1; }
    std::expected<std::optional<std::string>, tavo_platform::PlatformError> journal_id(
        const fs::path&) const override {
      return std::nullopt;
    }
  } closing;
  auto r = rc::startup(*live, closing);
  ASSERT_FALSE(r.has_value());
  // Looks for the message's own wording, which says that the watch stream closed before the replay
  // ended; rewording it means changing this line as well.
  EXPECT_NE(r.error().message().find("监听流在回放结束前关闭"), std::string::npos);
  // The state is written before the stream is read and stays there on failure, so a start that
  // broke off is never shown as ready.
  EXPECT_EQ(meta(rc::keys::state(source)), "reconciling");
}

TEST_F(ReconcileTest, MissingRootAtStart) {
  write_file(root / "a.txt", "a");
  auto live = make_live();
  ASSERT_TRUE(live->full_reconcile().has_value());
  fs::remove_all(root);
  ScriptedWatcher w;
  // Differs from the watcher's 500, so the last check can tell a cursor left alone from one
  // written again.
  ASSERT_TRUE(store->set_meta(rc::keys::cursor(source), "3").has_value());
  auto r = rc::startup(*live, w);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->first.has_value());
  // The stored cursor is valid, yet with the root missing it is not used: there is no stream, the
  // item stays, and the cursor is kept for a later start.
  EXPECT_EQ(r->second.history, History::NoCursor);
  EXPECT_TRUE(r->second.offline);
  EXPECT_EQ(item_count(), 1u);
  EXPECT_EQ(meta(rc::keys::state(source)), "offline");
  EXPECT_EQ(meta(rc::keys::cursor(source)), "3");
}

TEST_F(ReconcileTest, RealWatcherStartsAtOnceAndAppliesLiveChanges) {
  write_file(root / "old.txt", "old");
  auto live = make_live();
  auto watcher = tw::default_watcher();
  auto r = rc::startup(*live, *watcher);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->first.has_value());
  EXPECT_EQ(r->second.history, History::Unsupported);
  EXPECT_LT(r->second.elapsed, std::chrono::seconds(10));  // no replay wait

  write_file(root / "sub" / "new.txt", "new");
  fs::remove(root / "old.txt");
  // Pump the stream until both files were hinted (the new folder's own hint may come first),
  // then let them go quiet.
  auto& stream = *r->first;
  const auto hinted = [&] {
    return live->hints().contains((root / "sub" / "new.txt").native()) &&
           live->hints().contains((root / "old.txt").native());
  };
  // The inner loop drains events until 100 ms pass without one, so fifty rounds give a slow
  // machine about 5 s before the checks below fail.
  for (int i = 0; i < 50 && !hinted(); ++i) {
    while (auto ev = stream.recv_timeout(std::chrono::milliseconds(100))) {
      live->push_batch(std::span(&ev->change, 1));
    }
  }
  // Hints are timed by the manual clock, so real waiting would never make them due; 2 s is more
  // than the one second of quiet they need.
  clock->advance(2);
  auto f = live->flush_due();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(item_at(root / "sub" / "new.txt"));
  EXPECT_FALSE(item_at(root / "old.txt"));
}

TEST_F(ReconcileTest, PeriodicBoundaries) {
  write_file(root / "a.txt", "a");
  auto live = make_live();
  FixedIdle idle;
  // At most 2000 entries are compared per tick; the 2500 files further down are chosen to need a
  // second one.
  rc::Periodic periodic(2000);
  const auto last_at = [&](std::string text) {
    ASSERT_TRUE(store->set_meta(rc::keys::last_full_reconcile_at(source), text).has_value());
  };
  const auto outcome = [&]() -> std::size_t {
    auto t = periodic.tick(*live, idle);
    EXPECT_TRUE(t.has_value());
    // 99 is no valid position, so a failed tick cannot pass for one of the expected outcomes.
    return t ? t->index() : 99;
  };
  // Positions of the alternatives in the tick's result variant; reordering that variant means
  // renumbering these.
  constexpr std::size_t kNotDue = 0, kNotIdle = 1, kPaused = 2, kInProgress = 3, kFinished = 4;

  last_at(std::to_string(clock->now() - 86399));
  EXPECT_EQ(outcome(), kNotDue);
  last_at(std::to_string(clock->now() + 1000));  // the clock was set back
  EXPECT_EQ(outcome(), kNotDue);
  // A time that cannot be read counts as due: the tick gets past the date check and stops only at
  // the idle time, 59 s being one short.
  last_at("yesterday");
  idle.idle = std::chrono::seconds(59);
  EXPECT_EQ(outcome(), kNotIdle);
  // Exactly a day is due, where 86399 s was not.
  last_at(std::to_string(clock->now() - 86400));
  EXPECT_EQ(outcome(), kNotIdle);
  idle.idle = std::chrono::seconds(60);
  EXPECT_EQ(outcome(), kFinished);  // one file: done in the first step
  EXPECT_EQ(store->get_meta(rc::keys::last_full_reconcile_at(source))->value_or(""),
            std::to_string(clock->now()));
  // Finishing stored the current time, so the next tick is a full day away again.
  EXPECT_EQ(outcome(), kNotDue);

  // A comparison in progress pauses while the user is active and resumes where it stopped.
  for (int i = 0; i < 2500; ++i) write_file(root / "many" / fmt::format("{}.txt", i), "x");
  clock->advance(86400);
  // There are 2502 entries now: a.txt, the new folder and its 2500 files. The first step takes
  // 2000 and leaves 502.
  EXPECT_EQ(outcome(), kInProgress);
  idle.idle = std::chrono::seconds(5);
  // With a comparison under way, a busy user gives "paused" and not "not idle", and the run is
  // kept.
  EXPECT_EQ(outcome(), kPaused);
  idle.idle = std::chrono::seconds(600);
  auto t = periodic.tick(*live, idle);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->index(), kFinished);
  const auto& report = std::get<rc::tick::Finished>(*t).report;
  // The folder and its 2500 files, with a.txt already known. The total covers both steps, which
  // shows that the run went on after the pause instead of starting over.
  EXPECT_EQ(report.created, 2501u);
  EXPECT_EQ(report.full_rescans, 1u);
}

}  // namespace
}  // namespace live_test
