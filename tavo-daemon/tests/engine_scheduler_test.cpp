// The scheduler's plan and throttle from injected signals, and the workers within that plan.
#include <bit>

#include "daemon_process.hpp"
#include "engine_support.hpp"
#include "env_guard.hpp"
#include "tavo_core/index/live.hpp"
#include "tavo_models/embedder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavo_daemon::State;
using tavo_ipc::SchedulerMode;
using tavo_platform::idle::SystemSignals;

// Checks how idle time, load and power become a plan of worker count and run permission plus a
// throttle, and how the workers obey them. The scheduler tests feed signals built here (by default
// no load, no battery, mains power) into a planning pass and read the result from the shared
// record. The worker tests run no scheduler: they write plan, throttle, pause flag and state
// themselves, start real worker threads on a queue filled from small files, and watch the job
// counts. The plan is guarded by a mutex, while the throttle is a float kept as bits in an atomic.
SystemSignals sig(std::int64_t idle_secs, float load = 0.0f, std::optional<float> battery = std::nullopt,
                  bool ac = true) {
  SystemSignals s;
  s.idle = std::chrono::seconds(idle_secs);
  s.load = load;
  s.battery = battery;
  s.on_ac_power = ac;
  return s;
}

// Balanced needs 120 idle seconds: 119 gives one worker at a tenth of full speed, 120 gives all
// four. Eco takes half the maximum and Aggressive ignores idle time. High load halves the count,
// as with 0.9 turning 4 into 2, and a low battery off mains leaves one worker and no run in both
// modes tried.
TEST(Scheduler, PlanThrottleAndSignalsTable) {
  struct Case {
    SchedulerMode mode;
    std::uint64_t max_workers;
    SystemSignals signals;
    std::size_t workers;
    bool run;
    float throttle;
  };
  // The last two rows are the limits of max_workers: 0 still gives one worker, and the largest
  // 64-bit number is held to the range of unsigned before high load halves it.
  const Case cases[] = {
      {SchedulerMode::Balanced, 4, sig(30), 1, false, 0.1f},
      {SchedulerMode::Balanced, 4, sig(200, 0.3f), 4, true, 1.0f},
      {SchedulerMode::Balanced, 4, sig(119), 1, false, 0.1f},
      {SchedulerMode::Balanced, 4, sig(120), 4, true, 1.0f},
      {SchedulerMode::Eco, 4, sig(200), 2, true, 1.0f},
      {SchedulerMode::Eco, 4, sig(200, 0.0f, 0.9f, false), 2, false, 1.0f},
      {SchedulerMode::Aggressive, 4, sig(10), 4, true, 1.0f},
      {SchedulerMode::Aggressive, 4, sig(10, 0.9f), 2, true, 1.0f},
      {SchedulerMode::Aggressive, 4, sig(500, 0.0f, 0.15f, false), 1, false, 1.0f},
      {SchedulerMode::Balanced, 4, sig(500, 0.0f, 0.15f, false), 1, false, 1.0f},
      {SchedulerMode::Balanced, 0, sig(500), 1, true, 1.0f},
      {SchedulerMode::Balanced, UINT64_MAX, sig(500, 0.95f), std::numeric_limits<unsigned>::max() / 2, true,
       1.0f},
  };
  tavo_test::TempDir dir;
  for (const Case& c : cases) {
    auto cfg = tavo_daemon_test::base_config(dir);
    cfg.mode = c.mode;
    cfg.max_workers = c.max_workers;
    // A new record for each row, since the starting plan of one worker without run permission is
    // checked before each pass.
    auto shared = tavo_daemon_test::make_record(std::move(cfg));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->plan, (std::pair<std::size_t, bool>{1, false})) << "before the first pass";
    EXPECT_FALSE(shared->signals);
    tavo_daemon::plan_pass(*shared, c.signals);
    const std::string what =
        ::testing::PrintToString(static_cast<int>(c.mode)) + " max " + std::to_string(c.max_workers) +
        " idle " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.signals.idle).count());
    EXPECT_EQ(shared->plan.first, c.workers) << what;
    EXPECT_EQ(shared->plan.second, c.run) << what;
    // Exact comparison works because the bits are stored and read back without arithmetic.
    EXPECT_EQ(std::bit_cast<float>(shared->throttle_bits.load()), c.throttle) << what;
    EXPECT_EQ(shared->signals, c.signals) << what;
  }
}

TEST(Scheduler, FixedDetectorAndTheDefaultOne) {
  tavo_test::TempDir dir;
  auto cfg = tavo_daemon_test::base_config(dir);
  cfg.idle_secs = 300;
  auto fixed = tavo_daemon::idle_detector(cfg);
  // A configured idle time selects the fixed detector, which reports that time with no load, no
  // battery and mains power. Without it another detector type is made.
  ASSERT_TRUE(dynamic_cast<tavo_daemon::idle::Fixed*>(fixed.get()));
  EXPECT_EQ(fixed->signals(), sig(300));
  cfg.idle_secs.reset();
  EXPECT_FALSE(dynamic_cast<tavo_daemon::idle::Fixed*>(tavo_daemon::idle_detector(cfg).get()));

  // Numbers beyond a nanosecond count: the long idle, never a wrapped (negative) duration.
  const auto huge = tavo_daemon::idle::Fixed(UINT64_MAX).signals();
  EXPECT_EQ(huge.idle, tavo_platform::idle::kIdleWithoutDisplay);
  const auto always = tavo_daemon::AlwaysIdleForPeriodic().signals();
  EXPECT_EQ(always.idle, tavo_platform::idle::kIdleWithoutDisplay);
  EXPECT_TRUE(always.on_ac_power);
  EXPECT_FALSE(always.battery);
  // The constant must stay under half of the duration's range, so that code may double it or add
  // to it.
  EXPECT_GT((always.idle * 2).count(), 0) << "arithmetic on it does not overflow";
}

TEST(Scheduler, BalancedWithoutADisplayRunsEveryWorker) {
  tavo_test::TempDir dir;
  tavo_platform::idle::LinuxIdleDetector::Options o;
  o.display = "";
  // Neither path is created here, so the detector finds no power or load data. That must not look
  // like a low battery or a busy machine, or the plan would shrink below the three workers
  // expected.
  o.power_supply_root = dir / "no-power";
  o.loadavg = dir / "no-loadavg";
  const tavo_platform::idle::LinuxIdleDetector detector(o);
  auto cfg = tavo_daemon_test::base_config(dir);
  cfg.mode = SchedulerMode::Balanced;
  cfg.max_workers = 3;
  auto shared = tavo_daemon_test::make_record(std::move(cfg));
  tavo_daemon::plan_pass(*shared, detector.signals());
  EXPECT_EQ(shared->plan, (std::pair<std::size_t, bool>{3, true}));
  EXPECT_EQ(std::bit_cast<float>(shared->throttle_bits.load()), 1.0f);
}

TEST(Scheduler, TheLoopWritesEverySecondAndStopsOnShutdown) {
  tavo_test::TempDir dir;
  auto cfg = tavo_daemon_test::base_config(dir);
  cfg.max_workers = 2;
  cfg.idle_secs = 500;
  // The config is copied and not moved, because the thread below reads it again to build its
  // detector.
  auto shared = tavo_daemon_test::make_record(cfg);
  std::thread t([&] { tavo_daemon::scheduler_loop(*shared, tavo_daemon::idle_detector(cfg)); });
  // Much shorter than the one-second rhythm, so the plan must come from a first pass made at once,
  // not after a first wait.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(shared->plan_mutex);
    EXPECT_EQ(shared->plan, (std::pair<std::size_t, bool>{2, true}));
  }
  const auto t0 = std::chrono::steady_clock::now();
  shared->shutdown.store(true);
  t.join();
  // The loop may be in its wait when the flag is set, so the bound allows one full second and some
  // slack.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

// The pause is step × (1/x − 1), at most 2 s: at 0.1 a step of 150 ms gives 150 × 9 = 1350 ms,
// while 500 ms would give 4.5 s and is cut. Speeds under 0.01 count as 0.01, so 0 with 10 ms gives
// 990 ms. Values from 1 up, and NaN, give no pause.
TEST(Workers, ThrottlePause) {
  const struct {
    float x;
    std::chrono::nanoseconds step, pause;
  } cases[] = {
      {0.1f, 150ms, 1350ms}, {0.1f, 500ms, 2s}, {1.0f, 500ms, 0ns},   {1.5f, 500ms, 0ns},
      {0.0f, 10ms, 990ms},   {0.0f, 1s, 2s},    {0.5f, 100ms, 100ms}, {std::nanf(""), 1s, 0ns},
  };
  for (const auto& c : cases) {
    const auto got = tavo_daemon::throttle_pause(c.x, c.step);
    // A tolerance of 0.1 ms, as 0.1f is not exactly a tenth and the result is off by some
    // nanoseconds.
    EXPECT_NEAR(static_cast<double>(got.count()), static_cast<double>(c.pause.count()), 1e5)
        << c.x << " " << c.step.count();
  }
}

// A root of small text files compared into the store: level-1 jobs waiting.
class WorkerQueue : public ::testing::Test {
 protected:
  // The order matters: the source id is needed by the indexer, the reconcile puts the files into
  // the store, and only then can enqueue_backlog find items that need a job.
  void SetUp() override {
    for (int i = 0; i < files; ++i)
      tavo_daemon_test::write_file(dir / "root" / ("n" + std::to_string(i) + ".txt"),
                                   "note " + std::to_string(i) + " about the harbour");
    shared = tavo_daemon_test::make_record(tavo_daemon_test::base_config(dir));
    ASSERT_TRUE(shared);
    auto source = shared->store.ensure_source("fs", (dir / "root").string());
    ASSERT_TRUE(source);
    tavo_core::index::live::LiveIndexer live(
        shared->store, *source, dir / "root", tavo_platform::rules::ExcludeRules{},
        tavo_platform::default_enumerator({}), tavo_core::clock::shared_system_clock());
    ASSERT_TRUE(live.full_reconcile());
    tavo_core::index::pipeline::Pipeline pipeline(shared->store, tavo_core::clock::shared_system_clock());
    ASSERT_TRUE(pipeline.enqueue_backlog());
    // With an empty queue the later waits for zero jobs would pass without any work done.
    ASSERT_GT(active(1), 0);
  }
  // A failed read gives -1 and not 0, so it can't be taken for a drained queue.
  std::int64_t active(std::uint8_t level) { return shared->store.active_count(level).value_or(-1); }
  // Takes the scheduler's place. As no scheduler loop runs in these tests, the plan stays as set
  // until the next call.
  void set_plan(std::size_t workers, bool run) {
    std::lock_guard lock(shared->plan_mutex);
    shared->plan = {workers, run};
  }

  int files = 12;
  // Declared before the record so that the folder is removed only after the store in it is closed.
  tavo_test::TempDir dir;
  std::unique_ptr<tavo_daemon::Shared> shared;
};

// Enough jobs that a worker at a hundredth of its speed cannot finish them in the test's window.
class LongWorkerQueue : public WorkerQueue {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which reads it while writing the files.
    files = 80;
    WorkerQueue::SetUp();
  }
};

TEST_F(WorkerQueue, NothingRunsOutsideReadyOrWhilePausedOrBeyondThePlan) {
  const auto queued = active(1);
  tavo_daemon_test::Threads threads(*shared);
  set_plan(1, true);
  threads.spawn([&] { tavo_daemon::l1_worker(*shared, 1); });
  shared->set_state(State::Reconciling);
  threads.spawn([&] { tavo_daemon::l1_worker(*shared, 0); });
  // Absence of work can't be awaited, only given time to happen, hence fixed sleeps here and
  // polling where progress is expected.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(active(1), queued) << "not Ready";
  shared->set_state(State::Ready);
  shared->paused.store(true);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(active(1), queued) << "paused";
  EXPECT_EQ(shared->running_steps.load(), 0u);
  threads.stop();

  // Only worker 1, the plan one worker: it idles until the plan grows.
  shared->shutdown.store(false);
  shared->paused.store(false);
  tavo_daemon_test::Threads second(*shared);
  // Worker indexes start at 0 and a worker runs only while its index is below the planned count,
  // so index 1 needs a plan of at least two.
  second.spawn([&] { tavo_daemon::l1_worker(*shared, 1); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(active(1), queued) << "index 1 is beyond a plan of 1";
  // The worker is already running and must notice the larger plan by itself; no thread is started
  // for it.
  set_plan(2, true);
  EXPECT_TRUE(tavo_daemon_test::eventually([&] { return active(1) == 0; }));
  second.stop();
  EXPECT_EQ(shared->running_steps.load(), 0u);
}

TEST_F(WorkerQueue, LevelTwoEmbedsOnlyWhileThePlanAllowsIt) {
  // Has to be set before the level-2 worker starts, since that worker returns at once when it
  // finds no embedder.
  shared->embedder = tavo_models::Batched::fake(256);
  shared->set_state(State::Reconciling);
  shared->set_state(State::Ready);
  // The run permission holds back level 2 only: the level-1 worker drains its queue under this
  // same plan, and its finished jobs leave level-2 jobs behind.
  set_plan(1, false);
  tavo_daemon_test::Threads threads(*shared);
  threads.spawn([&] { tavo_daemon::l1_worker(*shared, 0); });
  threads.spawn([&] { tavo_daemon::l2_worker(*shared); });
  ASSERT_TRUE(tavo_daemon_test::eventually([&] { return active(1) == 0; }));
  // Time for the level-2 worker to take a job wrongly. Both the waiting jobs and the missing
  // vectors are checked, so work done without removing its job would show too.
  std::this_thread::sleep_for(700ms);
  EXPECT_GT(active(2), 0) << "no run allowed: level 2 waits";
  EXPECT_EQ(shared->store.count_vectors("fake@v1").value_or(0), 0u);
  set_plan(1, true);
  EXPECT_TRUE(tavo_daemon_test::eventually([&] { return active(2) == 0; }));
  EXPECT_GT(shared->store.count_vectors("fake@v1").value_or(0), 0u);
}

TEST_F(WorkerQueue, LevelTwoWithoutAnEmbedderEndsAtOnce) {
  shared->set_state(State::Reconciling);
  shared->set_state(State::Ready);
  const auto t0 = std::chrono::steady_clock::now();
  // Called on the test's own thread with shutdown unset, so it has to return by itself; a worker
  // that waited for an embedder would hang the test.
  tavo_daemon::l2_worker(*shared);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST_F(LongWorkerQueue, TheThrottleSlowsLevelOne) {
  shared->set_state(State::Reconciling);
  shared->set_state(State::Ready);
  set_plan(1, true);
  // The atomic holds an unsigned integer, so the float goes in by its bits; a plain conversion
  // would store 0.
  shared->throttle_bits.store(std::bit_cast<std::uint32_t>(0.01f));
  tavo_daemon_test::Threads threads(*shared);
  const auto queued = active(1);
  threads.spawn([&] { tavo_daemon::l1_worker(*shared, 0); });
  // Each step is followed by 99 times its length (at most 2 s): the worker is in a step for
  // about one sample in a hundred while work is queued.
  int busy = 0, samples = 0;
  for (const auto end = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < end;
       ++samples) {
    busy += shared->running_steps.load() > 0;
    std::this_thread::sleep_for(500us);
  }
  // Fewer than a quarter of the samples may be busy, a wide margin over the one in a hundred
  // expected: with 2,800 samples, fewer than 700. Slow or uneven machines stay within it.
  EXPECT_LT(busy * 4, samples) << busy << " of " << samples;
  EXPECT_LT(active(1), queued) << "it does work";
  EXPECT_GT(active(1), 0) << "but slowly";
  // Back to full speed, so the rest of the queue drains within the wait; a pause already begun may
  // first run out.
  shared->throttle_bits.store(std::bit_cast<std::uint32_t>(1.0f));
  EXPECT_TRUE(tavo_daemon_test::eventually([&] { return active(1) == 0; }));
  const auto t0 = std::chrono::steady_clock::now();
  threads.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

// A worker that may no longer run holds nothing: the results it held are stored (their jobs
// gone) and the jobs it claimed but had not started are pending again.
TEST_F(LongWorkerQueue, AStoppedWorkerStoresWhatItHoldsAndPutsBackItsJobs) {
  shared->set_state(State::Reconciling);
  shared->set_state(State::Ready);
  set_plan(1, true);
  const auto queued = active(1);
  // Runs a counting query on the store. A failed read becomes -1, so it can't satisfy the
  // comparisons with 0 below.
  auto value = [&](const char* sql) {
    return shared->store
        .read([&](tavo_core::store::sqlite::Connection& c) { return c.query_value<std::int64_t>(sql); })
        .value_or(-1);
  };
  tavo_daemon_test::Threads threads(*shared);
  threads.spawn([&] { tavo_daemon::l1_worker(*shared, 0); });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (active(1) == queued && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // Set as soon as the first stored results show, while the worker is likely to hold further
  // claimed jobs. If nothing was stored within ten seconds, the next check fails.
  shared->paused.store(true);
  ASSERT_LT(active(1), queued);
  // Pausing doesn't interrupt a step, so the claimed jobs go back only after the current one ends
  // and the count has to be polled.
  EXPECT_TRUE(tavo_daemon_test::eventually(
      [&] { return value("SELECT count(*) FROM index_queue WHERE state = 'running'") == 0; }));
  EXPECT_GT(active(1), 0) << "paused before the end";
  // Every file whose job is gone was stored; no job lost an attempt.
  EXPECT_EQ(value("SELECT count(*) FROM item WHERE uri LIKE '%.txt' AND index_level = 0 AND id NOT IN "
                  "(SELECT item_id FROM index_queue WHERE target_level = 1)"),
            0);
  // Putting a job back must not count as a try, or repeated pauses would use up the attempts of
  // jobs that never failed.
  EXPECT_EQ(value("SELECT count(*) FROM index_queue WHERE target_level = 1 AND attempts > 0"), 0);
  threads.stop();
}

}  // namespace
