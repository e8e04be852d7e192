// Everything that turns text into meaning vectors goes through Embedder. The indexing pipeline
// embeds chunk texts as passages, the search engine embeds the query; which object stands behind
// the interface (a lazily loaded ONNX model or the deterministic test embedder) is decided once
// at start-up.
//
// Every vector handed out has unit Euclidean length, or is all zeros when a text had nothing to
// count (an empty text, a text the model pooled to zeros).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_models/error.hpp"

namespace tavo_models {

// The purpose of an embedding request. Models with prefixes put a different one in front of the
// text for each; the lazily loaded embedder lets queries go before passages.
enum class EmbedKind { Query, Passage };

using Vector = std::vector<float>;

// Shared by reference among the service's threads; every operation may be called concurrently.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // The model id the store records with every vector ("multilingual-e5-small@v1", "fake@v1").
  virtual const std::string& id() const = 0;
  // The length of every vector returned.
  virtual unsigned dim() const = 0;
  // Exactly one vector of dim() floats per text, in the order of `texts`. An empty list gives an
  // empty list without touching the model.
  virtual std::expected<std::vector<Vector>, ModelError> embed(std::span<const std::string_view> texts,
                                                               EmbedKind kind) = 0;
};

// The raw inference of one model: one vector per text, in order. A backend may get the count or
// the sizes wrong; Batched checks them.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::expected<std::vector<Vector>, ModelError> infer(std::span<const std::string_view> texts,
                                                               EmbedKind kind) = 0;
};

// The batching embedder over one backend: cuts a request into slices of at most `batch` texts,
// infers them in order and checks every answer. Keeps no state between calls.
class Batched final : public Embedder {
 public:
  // The largest batch of the ONNX backend: it bounds one inference tensor to [32, 512].
  static constexpr std::size_t kOnnxBatch = 32;

  // `batch` 0 acts as 1.
  Batched(std::unique_ptr<Backend> backend, std::string id, unsigned dim, std::size_t batch);

  // The test embedder: id "fake@v1", the given dimension, batch 16.
  static std::shared_ptr<Batched> fake(unsigned dim);
  // The test embedder posing as another model (its vectors are already in the store).
  static std::shared_ptr<Batched> fake_with_id(std::string id, unsigned dim);

  const std::string& id() const override { return id_; }
  unsigned dim() const override { return dim_; }
  std::expected<std::vector<Vector>, ModelError> embed(std::span<const std::string_view> texts,
                                                       EmbedKind kind) override;

 private:
  std::unique_ptr<Backend> backend_;
  std::string id_;
  unsigned dim_;
  std::size_t batch_;
};

// The model-free test backend: vectors that depend only on the characters of the text (see
// fake_vector). Cannot fail; ignores the kind.
class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(unsigned dim) : dim_(dim) {}
  std::expected<std::vector<Vector>, ModelError> infer(std::span<const std::string_view> texts,
                                                       EmbedKind kind) override;

 private:
  unsigned dim_;
};

// The test vector of `text` (dim >= 1): the text is lower-cased as a whole (Unicode default full
// case mapping), White_Space code points are dropped, and every code point and every pair of
// neighbouring code points adds ±1 to a slot chosen by its FNV-1a hash; the sum is normalised to
// unit length (all zeros when nothing was counted). Identical across runs and machines.
Vector fake_vector(std::string_view text, unsigned dim);

}  // namespace tavo_models
