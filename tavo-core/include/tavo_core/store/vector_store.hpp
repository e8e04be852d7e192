// VectorStore: embedding models, one vector per chunk and model, and the nearest chunks to a
// query vector. Engines take the store as a template parameter constrained by this concept;
// nothing dispatches at run time.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavo_core/store/error.hpp"

namespace tavo_core::store {

template <typename S>
concept VectorStore = requires(const S& s, std::string_view model, std::uint64_t n, std::int64_t id,
                               std::span<const std::pair<std::int64_t, std::vector<float>>> items,
                               std::span<const std::int64_t> ids, std::span<const float> query) {
  { s.register_model(model, n) } -> std::same_as<std::expected<void, StoreError>>;
  { s.current_model() } -> std::same_as<std::expected<std::optional<std::string>, StoreError>>;
  { s.set_current_model(model) } -> std::same_as<std::expected<void, StoreError>>;
  { s.drop_model(model) } -> std::same_as<std::expected<void, StoreError>>;
  { s.put_vectors(model, items) } -> std::same_as<std::expected<void, StoreError>>;
  { s.get_vector(model, id) } -> std::same_as<std::expected<std::optional<std::vector<float>>, StoreError>>;
  { s.missing_vectors(model, ids) } -> std::same_as<std::expected<std::vector<std::int64_t>, StoreError>>;
  { s.count_vectors(model) } -> std::same_as<std::expected<std::uint64_t, StoreError>>;
  { s.delete_vectors(model, ids) } -> std::same_as<std::expected<void, StoreError>>;
  {
    s.knn(model, query, n)
    } -> std::same_as<std::expected<std::vector<std::pair<std::int64_t, float>>, StoreError>>;
};

}  // namespace tavo_core::store
