/*
 * Checks what the service reports about itself from its shared record: the scheduler's state word
 * and reason, the embedder used for queries, and the progress of a change of embedding model. Each
 * test opens a store in its own temporary folder, writes the record's fields or store rows
 * directly, and then calls the function under test. No scheduler or watcher thread is started, so
 * the values set by a test are the ones the functions read. Work, current model and switch target
 * come from the store; plan, signals, pause flag and state come from the record.
 */
#include "tavo_daemon/engine_status.hpp"

#include <gtest/gtest.h>

#include "tavo_models/embedder.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tavo_daemon::Shared;
using tavo_daemon::State;
using tavo_ipc::SchedulerMode;
using tavo_platform::idle::SystemSignals;

// The store is opened from c.db before c is moved into the record, as a moved-from path can't be
// relied on. A store that fails to open gives null, so callers assert on the pointer before using
// it.
std::unique_ptr<Shared> record(const tavo_test::TempDir& dir, SchedulerMode mode = SchedulerMode::Balanced,
                               std::uint64_t max_workers = 4) {
  tavo_daemon::config::Config c;
  c.db = dir / "tavo.db";
  c.mode = mode;
  c.max_workers = max_workers;
  auto store = tavo_core::store::sqlite::SqliteStore::open(c.db);
  return store ? std::make_unique<Shared>(std::move(c), std::move(*store)) : nullptr;
}

// One queued level-1 job, so the scheduler has work.
void queue_work(Shared& s) {
  // An ASSERT here returns from this helper only; the calling test carries on with the failure
  // recorded.
  auto src = s.store.ensure_source("fs", "/r");
  ASSERT_TRUE(src);
  tavo_core::model::ItemMeta m;
  m.uri = "file:///r/a.txt";
  m.title = "a.txt";
  m.kind = "text";
  const std::vector<tavo_core::model::ItemMeta> metas{m};
  auto ids = s.store.upsert_items(*src, metas);
  ASSERT_TRUE(ids);
  ASSERT_TRUE(s.store.enqueue(ids->front(), 1, 1.0));
}

// One row sets the whole input of both functions. The planned count is written straight into the
// plan, so it need not be what a scheduler would choose for the signals beside it. Empty signals
// stand for a record that has no sample yet.
struct Case {
  const char* name;
  SchedulerMode mode;
  std::uint64_t max_workers;
  std::size_t planned;
  std::optional<SystemSignals> signals;
  bool work, paused;
  State state;
  std::string_view want_state;
  std::optional<std::string_view> want_reason;
};

// The defaults describe a machine on mains power with no battery and a light load, so a row spells
// out only what departs from that.
SystemSignals sig(std::chrono::seconds idle, float load = 0.3f, std::optional<float> battery = {},
                  bool ac = true) {
  return SystemSignals{battery, idle, load, ac};
}

TEST(SchedulerWords, Table) {
  // With work queued, the plan is weighed against max_workers: 1 of 4 is throttled, 4 of 4 is
  // running, and 1 of 1 is running too. Other conditions come first: without work the same 1 of 4
  // reads idle, and a pause or a reconciling state reads paused. Only the user's pause carries a
  // reason. Without signals the state is still throttled, but no reason is given.
  const Case cases[] = {
      {"balanced, user active", SchedulerMode::Balanced, 4, 1, sig(30s), true, false, State::Ready,
       "throttled", "user_active"},
      {"balanced, idle, full plan", SchedulerMode::Balanced, 4, 4, sig(200s), true, false, State::Ready,
       "running", std::nullopt},
      {"eco, idle", SchedulerMode::Eco, 4, 2, sig(200s), true, false, State::Ready, "throttled",
       "on_battery"},
      {"aggressive, busy processor", SchedulerMode::Aggressive, 4, 2, sig(10s, 0.9f), true, false,
       State::Ready, "throttled", "cpu_busy"},
      {"aggressive, active, not busy", SchedulerMode::Aggressive, 4, 2, sig(10s), true, false, State::Ready,
       "throttled", "on_battery"},
      {"low battery", SchedulerMode::Balanced, 4, 1, sig(300s, 0.1f, 0.15f, false), true, false, State::Ready,
       "throttled", "low_battery"},
      {"one worker is never throttled", SchedulerMode::Balanced, 1, 1, sig(5s), true, false, State::Ready,
       "running", std::nullopt},
      {"no work", SchedulerMode::Balanced, 4, 1, sig(5s), false, false, State::Ready, "idle", std::nullopt},
      {"paused", SchedulerMode::Balanced, 4, 1, sig(5s), true, true, State::Ready, "paused", "user"},
      {"reconciling", SchedulerMode::Balanced, 4, 1, sig(5s), true, false, State::Reconciling, "paused",
       std::nullopt},
      {"before the first pass", SchedulerMode::Balanced, 4, 1, std::nullopt, true, false, State::Ready,
       "throttled", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavo_test::TempDir dir;
    auto s = record(dir, c.mode, c.max_workers);
    ASSERT_TRUE(s);
    if (c.work) queue_work(*s);
    s->state.store(c.state);
    s->paused.store(c.paused);
    s->plan = {c.planned, true};
    s->signals = c.signals;
    EXPECT_EQ(tavo_daemon::scheduler_state(*s), c.want_state);
    EXPECT_EQ(tavo_daemon::scheduler_reason(*s), c.want_reason);
  }
}

TEST(QueryEmbedder, FollowsTheModelOfTheStoredVectors) {
  tavo_test::TempDir dir;
  auto s = record(dir);
  ASSERT_TRUE(s);
  // With neither embedder loaded the answer is null, which callers have to expect.
  EXPECT_EQ(s->query_embedder(), nullptr);
  // Both fakes have 8 dimensions, so only the model id can tell them apart.
  s->embedder = tavo_models::Batched::fake_with_id("new@v1", 8);
  s->second_embedder = tavo_models::Batched::fake_with_id("old@v1", 8);
  EXPECT_EQ(s->query_embedder(), s->embedder) << "no current model";
  ASSERT_TRUE(s->store.register_model("old@v1", 8));
  ASSERT_TRUE(s->store.set_current_model("old@v1"));
  EXPECT_EQ(s->query_embedder(), s->second_embedder) << "during the switch";
  ASSERT_TRUE(s->store.register_model("new@v1", 8));
  ASSERT_TRUE(s->store.set_current_model("new@v1"));
  EXPECT_EQ(s->query_embedder(), s->embedder) << "after the switch";
  ASSERT_TRUE(s->store.register_model("other@v1", 8));
  ASSERT_TRUE(s->store.set_current_model("other@v1"));
  // A current model that neither embedder matches falls back to the main one, not to null.
  EXPECT_EQ(s->query_embedder(), s->embedder) << "matching neither";
}

TEST(ModelSwitchProgress, CountsVectorsOfBothModels) {
  tavo_test::TempDir dir;
  auto s = record(dir);
  ASSERT_TRUE(s);
  // The result has two layers: the outer one says whether the store could be read, the inner one
  // whether a switch is under way.
  auto none = tavo_daemon::model_switch_progress(s->store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(s->store.register_model("old@v1", 2));
  ASSERT_TRUE(s->store.set_current_model("old@v1"));
  ASSERT_TRUE(s->store.set_meta("embed.target_model", ""));
  EXPECT_FALSE(*tavo_daemon::model_switch_progress(s->store)) << "an empty target is none";
  // A switch exists once the target names a model. The source of the switch is the current model
  // set above, so both ids are needed for the answer below.
  ASSERT_TRUE(s->store.set_meta("embed.target_model", "new@v1"));
  auto sw = tavo_daemon::model_switch_progress(s->store);
  ASSERT_TRUE(sw && *sw);
  EXPECT_EQ((*sw)->from, "old@v1");
  EXPECT_EQ((*sw)->to, "new@v1");
  EXPECT_EQ((*sw)->done, 0u) << "the target has no table yet: a failing count reads 0";
  EXPECT_EQ((*sw)->total, 0u);
}

}  // namespace
