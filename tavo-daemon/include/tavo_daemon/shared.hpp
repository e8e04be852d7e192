// The service's one shared record and its life-cycle state.
//
// `Shared` is built once by run() and borrowed by every service thread for the life of the
// process. It is immutable after it is built except for its atomics and its mutex-guarded
// members; between threads there are no queues, work passes through the store and these flags.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavo_core/extract/extractor.hpp"
#include "tavo_core/sched/priority.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_daemon/config.hpp"
#include "tavo_ipc/service_status.hpp"
#include "tavo_models/embedder.hpp"
#include "tavo_platform/idle.hpp"
#include "tavo_platform/rules.hpp"

namespace tavo_daemon {

// Moves only forward, in this order.
enum class State : std::uint8_t { Starting = 0, Reconciling = 1, Ready = 2, ShuttingDown = 3 };

// "Starting", "Reconciling", "Ready", "ShuttingDown".
std::string_view state_text(State state);

namespace server {
class RequestHandler;
}
// The indexing progress per level, overall and per source (handlers.hpp).
struct ProgressSnapshot;

struct Shared {
  Shared(config::Config config, tavo_core::store::sqlite::SqliteStore store);

  const config::Config config;
  tavo_core::store::sqlite::SqliteStore store;
  // The platform's exclusion rules for the home folder, cloud folders among the roots allowed.
  // Built with the record; not changed once a thread runs.
  tavo_platform::rules::ExcludeRules rules;
  // Set by run() before any thread starts: the queue prioritizer for the home folder, and the
  // content provider of bookmark items handed to the level-1 workers.
  tavo_core::sched::priority::Prioritizer prioritizer;
  std::shared_ptr<const tavo_core::extract::ContentProvider> bookmark_content;
  // The embedder for the model the store's vectors were made with, while the configured one differs.
  std::shared_ptr<tavo_models::Embedder> second_embedder;
  // The index embedder of the configured model; a lazily loaded one is a tavo_models::LazyEmbedder.
  std::shared_ptr<tavo_models::Embedder> embedder;
  std::optional<std::string> embedder_error;  // why there is no index embedder
  std::optional<std::string> http_addr;       // "address:port" while the HTTP interface runs
  // The model download's state; the download thread holds a second reference.
  struct Download {
    std::mutex mutex;
    std::optional<tavo_ipc::ModelDownload> value;
    // The download thread: asked to stop at the orderly stop, and waited for (under `mutex`,
    // through `ended`) so that it never runs while the process tears itself down.
    std::atomic<bool> stop{false};
    bool thread_running = false;
    std::condition_variable ended;
  };
  std::shared_ptr<Download> download = std::make_shared<Download>();
  std::atomic<std::size_t> bookmark_dup_groups{0};
  // The last progress snapshot and when (monotonic clock) it was computed; reused for 1.5 s.
  struct ProgressCache {
    std::mutex mutex;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<const ProgressSnapshot>>>
        value;
  };
  ProgressCache progress_cache;
  std::mutex plan_mutex;
  std::pair<std::size_t, bool> plan{1, false};  // (planned workers, run allowed); the scheduler writes it
  // The machine's signals of the scheduler's last pass; none before its first. Never held
  // together with plan_mutex.
  std::mutex signals_mutex;
  std::optional<tavo_platform::idle::SystemSignals> signals;
  std::atomic<std::size_t> running_steps{0};
  // Roots whose first start-up comparison has not ended; each root watcher lowers it once.
  std::atomic<std::size_t> pending_reconciles{0};
  std::uint64_t started_at = 0;
  std::atomic<std::uint32_t> throttle_bits{0x3F800000u};  // 1.0f
  std::atomic<State> state{State::Starting};
  std::atomic<bool> shutdown{false};
  std::atomic<bool> reindex{false};
  std::atomic<bool> restart{false};
  std::atomic<bool> paused{false};
  // A model warm-up runs (one at a time); the detached warm-up thread holds its own reference.
  std::shared_ptr<std::atomic<bool>> warming = std::make_shared<std::atomic<bool>>(false);
  // Held over each rewrite of the configuration file together with setting the restart and
  // shutdown flags that follow it, so two rewrites never interleave.
  std::mutex config_write;
  // Answers the requests that the dispatcher does not answer itself.
  std::shared_ptr<server::RequestHandler> handler;

  // The embedder for search queries: the one whose model made the stored vectors (the index
  // embedder, or the second one during a model switch), else the index embedder; may be none.
  std::shared_ptr<tavo_models::Embedder> query_embedder() const;
  // Stores `state` and logs "daemon 状态" with `state`.
  void set_state(State state);
  // Reconciling → Ready only: a compare-and-set that never overwrites ShuttingDown (or anything
  // else). True when it moved the state.
  bool become_ready();
  // Sets restart (when asked) and then shutdown.
  void request_stop(bool restart_after);
  // Runs `write` (a rewrite of the configuration file) under `config_write` and, when it
  // succeeds, sets restart and then shutdown before the lock is let go: the service restarts to
  // apply what was written, and no second rewrite runs in between.
  std::expected<void, Error> rewrite_config(const std::function<std::expected<void, Error>()>& write);
};

}  // namespace tavo_daemon
