// The scheduler: once a second it reads the machine's signals, writes the worker plan and the
// throttle for the workers, and keeps house (idle model release, stuck jobs, log rotation,
// idle-time database maintenance, cloud-only files). It is the only writer of Shared::plan,
// Shared::signals and Shared::throttle_bits.
#include <algorithm>
#include <bit>
#include <thread>

#include "engine_common.hpp"
#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/sched/maintenance.hpp"
#include "tavo_core/sched/resource.hpp"
#include "tavo_daemon/engine.hpp"
#include "tavo_daemon/logging.hpp"
#include "tavo_models/lazy.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_daemon {

namespace log = tavo_platform::log;
using namespace std::chrono_literals;
using tavo_platform::idle::SystemSignals;

namespace {

// Turns the detector's readings into the shared state that steers the workers, then does the
// upkeep in the same pass. scheduler_loop publishes through plan_pass first, so slow upkeep does
// not delay the plan of its own pass. Signals and plan each sit behind their own mutex, while the
// throttle travels as float bits in an atomic. A failed upkeep step is logged and the loop goes
// on. Waiting is done in short slices, so the shutdown flag is noticed soon.
constexpr std::string_view kTarget = "tavo_daemon::scheduler";
constexpr auto kStaleEvery = 600s;
constexpr auto kCloudEvery = 300s;
constexpr std::int64_t kActiveBelowSecs = 120;

// A value outside the listed cases also ends up as Balanced, through the return after the switch.
tavo_core::sched::resource::SchedulerMode resource_mode(tavo_ipc::SchedulerMode m) {
  switch (m) {
    case tavo_ipc::SchedulerMode::Aggressive:
      return tavo_core::sched::resource::SchedulerMode::Aggressive;
    case tavo_ipc::SchedulerMode::Eco:
      return tavo_core::sched::resource::SchedulerMode::Eco;
    case tavo_ipc::SchedulerMode::Balanced:
      break;
  }
  return tavo_core::sched::resource::SchedulerMode::Balanced;
}

}  // namespace

// Describes a machine on mains power with no load and no battery, so the configured idle time is
// the one reading that varies.
tavo_platform::idle::SystemSignals idle::Fixed::signals() const {
  SystemSignals s;
  s.battery = std::nullopt;
  // Seconds beyond what a nanosecond count can hold are cut to the long idle of a machine
  // without a display, which passes every threshold just the same.
  const std::uint64_t cap =
      std::chrono::duration_cast<std::chrono::seconds>(tavo_platform::idle::kIdleWithoutDisplay).count();
  s.idle = std::chrono::seconds(static_cast<std::int64_t>(std::min(idle_secs_, cap)));
  s.load = 0.0f;
  s.on_ac_power = true;
  return s;
}

std::unique_ptr<tavo_platform::idle::IdleDetector> idle_detector(const config::Config& config) {
  // The test asks whether a value is set, not whether it is nonzero: a configured 0 still selects
  // the fixed detector.
  if (config.idle_secs) return std::make_unique<idle::Fixed>(*config.idle_secs);
  return tavo_platform::default_idle_detector();
}

void plan_pass(Shared& shared, const SystemSignals& signals) {
  // Clamped before the cast, which would otherwise wrap: 4294967297 would become 1 worker where
  // unsigned has 32 bits.
  const unsigned max_workers = static_cast<unsigned>(
      std::min<std::uint64_t>(shared.config.max_workers, std::numeric_limits<unsigned>::max()));
  const auto plan = tavo_core::sched::resource::plan(resource_mode(shared.config.mode), signals, max_workers);
  {
    std::lock_guard lock(shared.signals_mutex);
    shared.signals = signals;
  }
  {
    // A second, separate lock: a reader may briefly see the new signals together with the previous
    // plan.
    std::lock_guard lock(shared.plan_mutex);
    shared.plan = {plan.workers, plan.run};
  }
  const auto idle_secs = std::chrono::duration_cast<std::chrono::seconds>(signals.idle).count();
  // The cast to seconds drops the fraction, so 119.9 s counts as 119 and is active, while 120 s is
  // not.
  const bool active = idle_secs < kActiveBelowSecs;
  // Aggressive mode gets 1.0 whatever the user does. The other modes get 0.1 while active: 30 s
  // idle in Eco gives 0.1, 300 s gives 1.0.
  const float throttle = shared.config.mode != tavo_ipc::SchedulerMode::Aggressive && active ? 0.1f : 1.0f;
  // The atomic holds the float's bit pattern, not a number; a reader must bit_cast it back.
  shared.throttle_bits.store(std::bit_cast<std::uint32_t>(throttle));
}

void scheduler_loop(Shared& shared, std::unique_ptr<tavo_platform::idle::IdleDetector> detector) {
  tavo_core::sched::maintenance::IdleCheckpoint checkpoint(600);
  tavo_core::sched::maintenance::IdleCompact compact(600, 64ull << 20);
  tavo_core::index::pipeline::Pipeline pipeline(shared.store, tavo_core::clock::shared_system_clock());
  // Null when the embedder is of another type or absent; the unload step is then skipped.
  const auto lazy = std::dynamic_pointer_cast<tavo_models::LazyEmbedder>(shared.embedder);
  // Both timers start at now, so the first stale sweep comes about 600 s after the start and the
  // first cloud check after about 300 s.
  auto last_stale = std::chrono::steady_clock::now();
  auto last_cloud = last_stale;

  while (!shared.shutdown.load()) {
    const SystemSignals signals = detector->signals();
    plan_pass(shared, signals);
    if (lazy) lazy->unload_if_idle();

    const auto now = std::chrono::steady_clock::now();
    if (now - last_stale >= kStaleEvery) {
      // Stamped before the work, so a failure waits out the full interval instead of being
      // repeated each second.
      last_stale = now;
      if (auto n = shared.store.release_stale(600); !n)
        log::warn(kTarget, fmt::format("放回卡住的任务失败：{}", n.error().message()));
      else if (*n > 0)
        log::warn(kTarget, "放回卡在 running 的任务", {{"n", std::to_string(*n)}});
      // Shares the 600 s interval and runs whether or not the release worked, so between checks
      // the log can grow past its limit.
      rotate_own_log(shared.config.db);
    }
    // Read once, so both maintenance ticks judge by the same count.
    const std::uint64_t steps = shared.running_steps.load();
    if (auto r = checkpoint.tick(shared.store, signals, steps, detail::unix_now()); !r)
      log::warn(kTarget, fmt::format("收缩 WAL 失败：{}", r.error().message()));
    if (auto r = compact.tick(shared.store, signals, steps, detail::unix_now()); !r)
      log::warn(kTarget, fmt::format("回收索引库空间失败：{}", r.error().message()));
    if (now - last_cloud >= kCloudEvery) {
      last_cloud = now;
      if (auto n = pipeline.recheck_cloud_only(); !n)
        log::warn(kTarget, fmt::format("检查云端文件失败：{}", n.error().message()));
      else if (*n > 0)
        log::info(kTarget, "云端文件已下载到本机，补上正文", {{"n", std::to_string(*n)}});
    }
    sleep_unless_shutdown(shared, 1s);
  }
}

// Returns true after the full time, false as soon as shutdown is seen. 250 ms is slept as roughly
// 100, 100 and 50. The end is fixed in advance on the steady clock, so oversleeping in one slice
// does not add up.
bool sleep_unless_shutdown(const Shared& shared, std::chrono::nanoseconds total) {
  const auto end = std::chrono::steady_clock::now() + total;
  for (;;) {
    if (shared.shutdown.load()) return false;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, 100ms));
  }
}

}  // namespace tavo_daemon
