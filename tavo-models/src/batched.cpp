/*
 * Embeds a list of texts by handing it to a backend in slices of at most batch_ texts and joining
 * the vectors in input order. embed() returns one vector of dim_ values per text or an error; the
 * first slice that fails ends the call and drops the vectors gathered before it.
 */
#include <algorithm>

#include "tavo_models/embedder.hpp"

namespace tavo_models {

// A batch of 0 becomes 1, because embed() advances by batch_ and would otherwise loop forever.
Batched::Batched(std::unique_ptr<Backend> backend, std::string id, unsigned dim, std::size_t batch)
    : backend_(std::move(backend)), id_(std::move(id)), dim_(dim), batch_(std::max<std::size_t>(batch, 1)) {}

std::shared_ptr<Batched> Batched::fake(unsigned dim) {
  return fake_with_id("fake@v1", dim);
}

std::shared_ptr<Batched> Batched::fake_with_id(std::string id, unsigned dim) {
  return std::make_shared<Batched>(std::make_unique<FakeBackend>(dim), std::move(id), dim, 16);
}

std::expected<std::vector<Vector>, ModelError> Batched::embed(std::span<const std::string_view> texts,
                                                              EmbedKind kind) {
  std::vector<Vector> out;
  if (texts.empty()) return out;
  out.reserve(texts.size());
  // 20 texts with a batch of 16 go out as slices of 16 and 4.
  for (std::size_t from = 0; from < texts.size(); from += batch_) {
    const auto slice = texts.subspan(from, std::min(batch_, texts.size() - from));
    auto got = backend_->infer(slice, kind);
    if (!got) return std::unexpected(std::move(got.error()));
    const bool shape_ok =
        got->size() == slice.size() &&
        std::all_of(got->begin(), got->end(), [&](const Vector& v) { return v.size() == dim_; });
    if (!shape_ok) return std::unexpected(ModelError::other("后端返回的向量数量或维度不对"));
    for (auto& v : *got) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tavo_models
