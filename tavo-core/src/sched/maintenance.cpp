// Idle checkpoint and compaction (see maintenance.hpp).
#include "tavo_core/sched/maintenance.hpp"

#include <chrono>
#include <limits>
#include <string>

#include "tavo_platform/file_meta.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_core::sched::maintenance {

namespace tp = tavo_platform;

namespace {

constexpr std::string_view kTarget = "tavo_core::sched::maintenance";
constexpr std::uint64_t kMiB = 1048576;
// Page count handed to incremental_vacuum in one tick. With 4096-byte pages that is 256 MiB.
constexpr std::uint64_t kIncrementalPages = 65536;

// The idle time is cut to whole seconds, and exactly kIdleSeconds is already enough.
bool idle_enough(const tp::idle::SystemSignals& s) {
  return std::chrono::duration_cast<std::chrono::seconds>(s.idle).count() >= kIdleSeconds;
}

}  // namespace

// True means the checkpoint call ran without error, even if it reported itself incomplete; false
// means it was not due.
std::expected<bool, StoreError> IdleCheckpoint::tick(const SqliteStore& store,
                                                     const tp::idle::SystemSignals& signals,
                                                     std::uint64_t active, std::int64_t now) {
  if (active != 0 || !idle_enough(signals) || (last && now - *last < interval)) return false;
  // Set before the call, so a failed checkpoint also waits a full interval before the next try.
  last = now;
  auto complete = store.wal_checkpoint_truncate();
  if (!complete) return std::unexpected(complete.error());
  tp::log::debug(kTarget, "空闲：收缩 WAL", {{"complete", *complete ? "true" : "false"}});
  return true;
}

IdleCompact::IdleCompact(std::int64_t interval, std::uint64_t min_free)
    : interval(interval),
      free_space([](const std::filesystem::path& p) { return tp::disk_free(p); }),
      min_free(min_free) {}

// Does at most one kind of work per tick. Old chunks are packed first, in batches that ignore the
// interval; the vacuum checks are reached only once nothing is left to pack. True means work was
// done.
std::expected<bool, StoreError> IdleCompact::tick(const SqliteStore& store,
                                                  const tp::idle::SystemSignals& signals,
                                                  std::uint64_t active, std::int64_t now) {
  if (active != 0 || !idle_enough(signals)) return false;
  if (!packed) {
    auto n = store.pack_legacy_chunks(200);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      tp::log::debug(kTarget, "空闲：正文转成压缩存储", {{"n", std::to_string(*n)}});
      return true;
    }
    // An empty batch ends packing for the life of this object, and the same tick goes on to the
    // vacuum checks.
    packed = true;
    tp::log::info(kTarget, "正文已全部转成压缩存储");
  }
  if (last && now - *last < interval) return false;
  auto space = store.space();
  if (!space) return std::unexpected(space.error());
  const auto page = static_cast<std::uint64_t>(space->page_size);
  const std::uint64_t free = page * static_cast<std::uint64_t>(space->freelist_count);
  const std::uint64_t size = page * static_cast<std::uint64_t>(space->page_count);
  // Tested ahead of the thresholds below, so a due vacuum runs even when the free list is empty or
  // small.
  if (space->vacuum_due) return full_vacuum(store, signals, size, free, now);
  if (space->freelist_count == 0 || free < min_free) return false;
  // SQLite can hand back free pages step by step only in incremental auto-vacuum mode; otherwise
  // the whole file has to be rewritten.
  if (!space->incremental) return full_vacuum(store, signals, size, free, now);

  if (auto done = store.incremental_vacuum(kIncrementalPages); !done) return std::unexpected(done.error());
  auto after = store.space();
  if (!after) return std::unexpected(after.error());
  // The interval starts only once the free space is below min_free. While more remains, `last`
  // stays as it was and the next idle tick takes another slice.
  if (static_cast<std::uint64_t>(after->page_size) * static_cast<std::uint64_t>(after->freelist_count) <
      min_free) {
    last = now;
  }
  tp::log::info(kTarget, "空闲：增量回收索引库", {{"free_mb", std::to_string(free / kMiB)}});
  return true;
}

std::expected<bool, StoreError> IdleCompact::full_vacuum(const SqliteStore& store,
                                                         const tp::idle::SystemSignals& signals,
                                                         std::uint64_t size, std::uint64_t free,
                                                         std::int64_t now) {
  // Returns before `last` is set, so waiting for mains power costs no interval and the next tick
  // may try again.
  if (!signals.on_ac_power) return false;
  // From here the attempt counts: too little disk space or a failed vacuum also waits out the
  // interval.
  last = now;
  // VACUUM can need up to twice the database size in free space, so a 3 GiB file asks for 6 GiB.
  // The doubling saturates, since a wrapped product would look like a tiny need.
  const std::uint64_t need = size > std::numeric_limits<std::uint64_t>::max() / 2
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : 2 * size;
  const auto folder =
      store.path().has_parent_path() ? store.path().parent_path() : std::filesystem::path("/");
  const auto disk = free_space ? free_space(folder) : std::nullopt;
  // Unknown free space is treated as too little.
  if (!disk || *disk < need) {
    tp::log::info(
        kTarget, "磁盘空间不够，暂不整理索引库",
        {{"free", disk ? std::to_string(*disk) : std::string("?")}, {"need", std::to_string(need)}});
    return false;
  }
  tp::log::info(kTarget, "空闲：整理索引库（只做一次，之后增量回收）",
                {{"size_mb", std::to_string(size / kMiB)}, {"free_mb", std::to_string(free / kMiB)}});
  const auto started = std::chrono::steady_clock::now();
  if (auto done = store.vacuum(); !done) return std::unexpected(done.error());
  auto after = store.space();
  if (!after) return std::unexpected(after.error());
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  tp::log::info(kTarget, "索引库整理完成",
                {{"size_mb", std::to_string(static_cast<std::uint64_t>(after->page_size) *
                                            static_cast<std::uint64_t>(after->page_count) / kMiB)},
                 {"secs", std::to_string(secs)}});
  return true;
}

}  // namespace tavo_core::sched::maintenance
