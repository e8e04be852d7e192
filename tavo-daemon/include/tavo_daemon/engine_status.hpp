// What the status report reads of the indexing engine's state: a model switch under way, and the
// scheduler's state and reason words. The scheduler loop writes Shared::plan and Shared::signals;
// these functions only read them, each lock held for one copy and never together with another.
// (Shared::query_embedder, the embedder choice for search queries, lives beside them.)
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_daemon/shared.hpp"
#include "tavo_ipc/service_status.hpp"

namespace tavo_daemon {

// A re-embedding under way: from the store's current model to "embed.target_model" (an empty
// value counts as absent), with the vectors made for the target (done) out of those held for the
// current model (total); a failing count reads as 0. None when either model is absent.
std::expected<std::optional<tavo_ipc::ModelSwitch>, tavo_core::store::StoreError> model_switch_progress(
    const tavo_core::store::sqlite::SqliteStore& store);

// "paused" (not Ready, or paused by the user), "idle" (no level-1 or level-2 job pending or
// running; a failing count counts as none), "throttled" (fewer planned workers than
// Config::max_workers) or "running".
std::string_view scheduler_state(Shared& shared);

// "user" when paused by the user; otherwise none unless the state word is "throttled" and the
// scheduler has read the machine's signals once: "low_battery", "cpu_busy", "on_battery" (idle
// for at least 120 s, or the aggressive mode) or "user_active".
std::optional<std::string_view> scheduler_reason(Shared& shared);

}  // namespace tavo_daemon
