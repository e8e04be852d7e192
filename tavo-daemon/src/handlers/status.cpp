// "status" and the progress snapshot with its 1.5 s cache (also read by "sources").
//
// Lock order: the download state's lock is held while the answer is built and the progress
// cache's lock may be taken inside it; nothing takes them the other way round. The plan's and the
// signals' locks are taken before, one at a time.
#include "tavo_core/status.hpp"

#include <unistd.h>

#include "tavo_daemon/engine_status.hpp"
#include "tavo_daemon/handlers.hpp"

namespace tavo_daemon {

namespace {

constexpr auto kProgressLife = std::chrono::milliseconds(1500);

tavo_ipc::LevelProgress wire(const tavo_core::status::LevelProgress& p) {
  const auto one = [](const tavo_core::status::Progress& x) { return tavo_ipc::Progress{x.done, x.total}; };
  return {one(p.l0), one(p.l1), one(p.l2), one(p.l3)};
}

}  // namespace

std::expected<std::shared_ptr<const ProgressSnapshot>, tavo_core::store::StoreError> progress(
    Shared& shared) {
  {
    std::lock_guard lock(shared.progress_cache.mutex);
    const auto& cached = shared.progress_cache.value;
    if (cached && std::chrono::steady_clock::now() - cached->first < kProgressLife) return cached->second;
  }
  auto histograms = shared.store.level_histograms_by_source();
  if (!histograms) return std::unexpected(std::move(histograms.error()));
  auto snapshot = std::make_shared<ProgressSnapshot>();
  std::array<std::uint64_t, 4> all{}, healthy{};
  for (const auto& h : *histograms) {
    snapshot->by_source[h.source_id] = wire(tavo_core::status::progress_from(h.all, h.not_stuck));
    for (std::size_t k = 0; k < 4; ++k) {
      all[k] += h.all[k];
      healthy[k] += h.not_stuck[k];
    }
  }
  snapshot->overall = wire(tavo_core::status::progress_from(all, healthy));
  std::shared_ptr<const ProgressSnapshot> shared_snapshot = std::move(snapshot);
  std::lock_guard lock(shared.progress_cache.mutex);
  shared.progress_cache.value.emplace(std::chrono::steady_clock::now(), shared_snapshot);
  return shared_snapshot;
}

// This platform has no permission that guards the user's protected folders (there is no Full
// Disk Access), so nothing can decide: the answer is always undecided.
std::optional<bool> full_disk_access_probe(const std::filesystem::path&) {
  return std::nullopt;
}

namespace server {

namespace {

tavo_ipc::DaemonState daemon_state(State s) {
  switch (s) {
    case State::Reconciling:
      return tavo_ipc::DaemonState::Reconciling;
    case State::Ready:
      return tavo_ipc::DaemonState::Ready;
    case State::ShuttingDown:
      return tavo_ipc::DaemonState::ShuttingDown;
    default:
      return tavo_ipc::DaemonState::Starting;
  }
}

std::string configured_name(const std::string& model_id) {
  return model_id == "bge-m3@v1" ? "bge-m3" : "e5-small";
}

// The bookmark counters; the snapshot is usually the one just cached.
std::expected<tavo_ipc::BookmarkStatus, IpcError> bookmark_status(Shared& shared) {
  auto snapshot = progress(shared);
  if (!snapshot) return std::unexpected(internal(snapshot.error()));
  auto sources = shared.store.list_sources();
  if (!sources) return std::unexpected(internal(sources.error()));
  tavo_ipc::BookmarkStatus b;
  for (const auto& s : *sources) {
    if (s.kind != "bookmark") continue;
    const auto it = (*snapshot)->by_source.find(s.id);
    if (it == (*snapshot)->by_source.end() || it->second.l0.total == 0) continue;
    b.sources += 1;
    b.items += it->second.l0.total;
  }
  auto dead = shared.store.count_extra_eq("bookmark", "$.link.status", "dead");
  if (!dead) return std::unexpected(internal(dead.error()));
  b.dead_links = static_cast<std::uint64_t>(std::max<std::int64_t>(*dead, 0));
  b.duplicate_groups = shared.bookmark_dup_groups.load();
  b.fetch = shared.config.fetch.enabled;
  return b;
}

}  // namespace

ResponseResult status(Shared& shared) {
  auto snapshot = progress(shared);
  if (!snapshot) return internal(snapshot.error());
  tavo_ipc::response::Status st;
  st.daemon = daemon_state(shared.state.load());
  st.levels = (*snapshot)->overall;
  st.scheduler.mode = shared.config.mode;
  st.scheduler.state = std::string(scheduler_state(shared));
  {
    std::lock_guard lock(shared.plan_mutex);
    st.scheduler.workers = static_cast<std::uint32_t>(std::min<std::size_t>(shared.plan.first, UINT32_MAX));
  }
  if (auto reason = scheduler_reason(shared)) st.scheduler.reason = std::string(*reason);
  if (shared.embedder) st.embedder.model_id = shared.embedder->id();
  st.embedder.available = shared.embedder != nullptr;
  st.embedder.reason = shared.embedder_error;

  std::shared_ptr<Shared::Download> download = shared.download;
  std::lock_guard download_lock(download->mutex);
  st.embedder.download = download->value;
  st.embedder.configured = configured_name(shared.config.model.id);
  auto model_switch = model_switch_progress(shared.store);
  if (!model_switch) return internal(model_switch.error());
  st.embedder.model_switch = std::move(*model_switch);
  st.pid = static_cast<std::uint32_t>(::getpid());
  if (shared.config.bookmarks) {
    auto b = bookmark_status(shared);
    if (!b) return b.error();
    st.bookmarks = *b;
  }
  st.http = shared.http_addr;
  st.started_at = static_cast<std::int64_t>(shared.started_at);
  if (auto home = config::home_dir()) st.full_disk_access = full_disk_access_probe(*home);
  auto folders = shared.store.count_kind("folder");
  if (!folders) return internal(folders.error());
  st.folders = static_cast<std::uint64_t>(std::max<std::int64_t>(*folders, 0));
  return st;
}

}  // namespace server
}  // namespace tavo_daemon
