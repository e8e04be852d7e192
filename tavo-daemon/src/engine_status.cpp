// The read side of the engine's shared state: the query embedder, the model switch and the
// scheduler's words for the status report.
#include "tavo_daemon/engine_status.hpp"

#include <chrono>

namespace tavo_daemon {

// A query vector can be compared only with vectors of the same model, so the index's current model
// decides. If the index still holds A while `embedder` is B and `second_embedder` is A, A is
// returned. With no recorded model, a failed read or no match, the answer is `embedder`, which may
// be null.
std::shared_ptr<tavo_models::Embedder> Shared::query_embedder() const {
  std::optional<std::string> current;
  if (auto c = store.current_model(); c) current = std::move(*c);
  if (embedder && (!current || *current == embedder->id())) return embedder;
  if (second_embedder && current && *current == second_embedder->id()) return second_embedder;
  return embedder;
}

std::expected<std::optional<tavo_ipc::ModelSwitch>, tavo_core::store::StoreError> model_switch_progress(
    const tavo_core::store::sqlite::SqliteStore& store) {
  auto target = store.get_meta("embed.target_model");
  if (!target) return std::unexpected(std::move(target.error()));
  auto current = store.current_model();
  if (!current) return std::unexpected(std::move(current.error()));
  // No switch is reported without both a target and a current model. Failed reads above are
  // errors, but a failed count below merely shows as 0.
  if (!*target || (*target)->empty() || !*current) return std::nullopt;
  tavo_ipc::ModelSwitch sw;
  sw.from = **current;
  sw.to = **target;
  sw.done = store.count_vectors(sw.to).value_or(0);
  sw.total = store.count_vectors(sw.from).value_or(0);
  return sw;
}

std::string_view scheduler_state(Shared& shared) {
  if (shared.state.load() != State::Ready || shared.paused.load()) return "paused";
  const auto active = [&](std::uint8_t level) -> std::int64_t {
    auto n = shared.store.active_count(level);
    return n && *n > 0 ? *n : 0;
  };
  if (active(1) + active(2) == 0) return "idle";
  // The planned count is copied under its mutex. A plan of 2 workers with 4 configured reads as
  // "throttled".
  std::size_t workers = 0;
  {
    std::lock_guard lock(shared.plan_mutex);
    workers = shared.plan.first;
  }
  if (workers < shared.config.max_workers) return "throttled";
  return "running";
}

// The first matching test wins. A service that is not Ready yet also has the state "paused", but
// gets no reason unless the user paused it.
std::optional<std::string_view> scheduler_reason(Shared& shared) {
  if (shared.paused.load()) return "user";
  if (scheduler_state(shared) != "throttled") return std::nullopt;
  std::optional<tavo_platform::idle::SystemSignals> signals;
  {
    std::lock_guard lock(shared.signals_mutex);
    signals = shared.signals;
  }
  if (!signals) return std::nullopt;
  // A charge of 0.15 off mains power gives "low_battery", even when the load is high too.
  if (signals->battery && !signals->on_ac_power && *signals->battery < 0.2f) return "low_battery";
  if (signals->load > 0.8f) return "cpu_busy";
  if (std::chrono::duration_cast<std::chrono::seconds>(signals->idle).count() >= 120) return "on_battery";
  if (shared.config.mode == tavo_ipc::SchedulerMode::Aggressive) return "on_battery";
  return "user_active";
}

}  // namespace tavo_daemon
