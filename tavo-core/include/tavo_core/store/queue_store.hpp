// QueueStore: the persistent job queue through which the indexing engine's workers, the
// scheduler and start-up pass work (raise item X to level N). Engines take the store as a template
// parameter constrained by this concept; nothing dispatches at run time.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavo_core/model.hpp"
#include "tavo_core/store/error.hpp"

namespace tavo_core::store {

template <typename S>
concept QueueStore = requires(const S& s, std::int64_t id, std::uint8_t level, double priority,
                              std::span<const std::tuple<std::int64_t, std::uint8_t, double>> jobs,
                              std::uint64_t limit, std::string_view text) {
  { s.enqueue(id, level, priority) } -> std::same_as<std::expected<void, StoreError>>;
  { s.enqueue_many(jobs) } -> std::same_as<std::expected<void, StoreError>>;
  { s.claim(level, limit) } -> std::same_as<std::expected<std::vector<model::QueueEntry>, StoreError>>;
  { s.complete(id) } -> std::same_as<std::expected<void, StoreError>>;
  { s.fail(id, text) } -> std::same_as<std::expected<void, StoreError>>;
  { s.defer(id, id) } -> std::same_as<std::expected<void, StoreError>>;
  { s.release(id) } -> std::same_as<std::expected<void, StoreError>>;
  { s.release_stale(id) } -> std::same_as<std::expected<std::uint64_t, StoreError>>;
  { s.recover_interrupted() } -> std::same_as<std::expected<std::uint64_t, StoreError>>;
  { s.active_count(level) } -> std::same_as<std::expected<std::int64_t, StoreError>>;
};

}  // namespace tavo_core::store
