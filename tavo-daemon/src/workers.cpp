// The indexing workers: consumers of the store's job queue. Each owns a private pipeline and runs
// one step per pass while the service is Ready, not paused and within the scheduler's plan.
// Level-1 workers pause after each step by the scheduler's throttle; the level-2 worker puts its
// job back between batches as soon as it may no longer run.
#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>

#include "tavo_core/index/pipeline.hpp"
#include "tavo_daemon/engine.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_daemon {

namespace log = tavo_platform::log;
using namespace std::chrono_literals;
using tavo_core::index::pipeline::Pipeline;
using tavo_core::index::pipeline::StepOutcome;
using Store = tavo_core::store::sqlite::SqliteStore;

namespace {

constexpr std::string_view kTarget = "tavo_daemon::workers";

// Counts a step as running for exactly as long as it runs, whatever way it ends.
class RunningStep {
 public:
  explicit RunningStep(std::atomic<std::size_t>& n) : n_(n) { n_.fetch_add(1); }
  ~RunningStep() { n_.fetch_sub(1); }
  RunningStep(const RunningStep&) = delete;
  RunningStep& operator=(const RunningStep&) = delete;

 private:
  std::atomic<std::size_t>& n_;
};

std::pair<std::size_t, bool> plan_of(Shared& shared) {
  std::lock_guard lock(shared.plan_mutex);
  return shared.plan;
}

bool may_run(Shared& shared) {
  return !shared.shutdown.load() && shared.state.load() == State::Ready && !shared.paused.load();
}

Pipeline<Store> l1_pipeline(Shared& shared) {
  Pipeline<Store> p =
      Pipeline<Store>(shared.store, tavo_core::clock::shared_system_clock())
          .with_sensitive(tavo_core::sensitive::Sensitive(
              shared.config.sensitive, shared.config.sensitive_mode == config::SensitiveMode::Deny
                                           ? tavo_core::sensitive::SensitiveMode::Deny
                                           : tavo_core::sensitive::SensitiveMode::Outline));
  p.prioritizer = shared.prioritizer;
  p.exclude = shared.rules;
  p.provider = shared.bookmark_content;
  p.l1_batch = tavo_core::index::pipeline::kWorkerL1Batch;
  p.l1_ahead = true;
  return p;
}

}  // namespace

std::chrono::nanoseconds throttle_pause(float factor, std::chrono::nanoseconds step) {
  float x = std::isnan(factor) ? 1.0f : std::clamp(factor, 0.01f, 1.0f);
  if (x >= 1.0f) return std::chrono::nanoseconds::zero();
  const float k = 1.0f / x - 1.0f;
  const double secs = static_cast<double>(step.count()) / 1e9 * static_cast<double>(k);
  if (!(secs < 2.0)) return 2s;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

// Stores what the pipeline holds and puts back the jobs it claimed, before the worker stops or
// waits: held results would otherwise stay unsearchable, and held jobs claimed, meanwhile.
void settle(Pipeline<Store>& pipeline) {
  if (!pipeline.holds_l1()) return;
  if (auto r = pipeline.settle_l1(); !r) log::error(kTarget, fmt::format("L1 出错：{}", r.error().message()));
}

void l1_worker(Shared& shared, std::size_t index) {
  Pipeline<Store> pipeline = l1_pipeline(shared);
  while (!shared.shutdown.load()) {
    if (!may_run(shared) || index >= plan_of(shared).first) {
      settle(pipeline);
      std::this_thread::sleep_for(200ms);
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    std::expected<StepOutcome, tavo_core::store::StoreError> outcome = StepOutcome::Idle;
    {
      RunningStep running(shared.running_steps);
      outcome = pipeline.step(1, [] { return true; });
    }
    const auto end = std::chrono::steady_clock::now();
    const float x = std::bit_cast<float>(shared.throttle_bits.load());
    if (const auto pause = throttle_pause(x, end - start); pause > std::chrono::nanoseconds::zero()) {
      settle(pipeline);
      sleep_unless_shutdown(shared, pause - (std::chrono::steady_clock::now() - end));
    }
    if (!outcome) {
      log::error(kTarget, fmt::format("L1 出错：{}", outcome.error().message()));
      std::this_thread::sleep_for(1s);
    } else if (*outcome == StepOutcome::Idle) {
      std::this_thread::sleep_for(300ms);
    }
  }
  settle(pipeline);
}

void l2_worker(Shared& shared) {
  std::shared_ptr<tavo_models::Embedder> embedder = shared.embedder;
  if (!embedder) return;
  Pipeline<Store> pipeline(shared.store, tavo_core::clock::shared_system_clock());
  pipeline.prioritizer = shared.prioritizer;
  pipeline.embedder = embedder;
  const auto keep_going = [&shared] { return may_run(shared) && plan_of(shared).second; };
  while (!shared.shutdown.load()) {
    if (!keep_going()) {
      std::this_thread::sleep_for(300ms);
      continue;
    }
    std::expected<StepOutcome, tavo_core::store::StoreError> outcome = StepOutcome::Idle;
    {
      RunningStep running(shared.running_steps);
      outcome = pipeline.step(2, keep_going);
    }
    if (!outcome) {
      log::error(kTarget, fmt::format("L2 出错：{}", outcome.error().message()));
      std::this_thread::sleep_for(1s);
    } else if (*outcome == StepOutcome::Idle || *outcome == StepOutcome::Held) {
      std::this_thread::sleep_for(500ms);
    }
  }
}

}  // namespace tavo_daemon
