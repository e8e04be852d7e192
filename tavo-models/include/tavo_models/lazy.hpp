// The embedder the service hands to indexing and search for a real model. It is created cheaply
// at start (after checking the model files), loads the model on first use, lets queries go before
// bulk passage embedding, and releases the model again after an idle time, so an idle service
// holds no model memory.
//
// Two locks, never held together: the model slot (held for a load and for one request on the
// model: a whole query, or one passage slice of at most 8 texts) and the last-use time. Queries
// announce themselves in an atomic counter; a passage request waits between slices while it is
// not zero, so a query waits at most for one slice.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "tavo_models/catalogue.hpp"
#include "tavo_models/e5.hpp"
#include "tavo_models/embedder.hpp"
#include "tavo_models/error.hpp"

namespace tavo_models {

class LazyEmbedder final : public Embedder {
 public:
  // Produces a loaded model (E5Onnx::load by default); called with the slot lock held.
  using Loader = std::function<std::expected<std::unique_ptr<Embedder>, ModelError>()>;

  // The largest passage slice run while holding the model.
  static constexpr std::size_t kPassageSlice = 8;

  // Checks the files of `spec` under models_folder/spec.dir (verify_files; its error unchanged);
  // never loads the model.
  static std::expected<std::shared_ptr<LazyEmbedder>, ModelError> create(
      const std::filesystem::path& models_folder, const ModelSpec& spec, std::chrono::nanoseconds idle,
      e5::LoadOptions options = {});
  // With another loader (tests); no file check.
  LazyEmbedder(ModelSpec spec, std::chrono::nanoseconds idle, Loader loader);

  const std::string& id() const override { return spec_.id; }
  unsigned dim() const override { return spec_.dim; }

  // Query: the whole list as one request on the model. Passage: slices of 8, each after any
  // waiting or running queries. The model is loaded when the slot is empty; a failed load is not
  // remembered, the next request tries again.
  std::expected<std::vector<Vector>, ModelError> embed(std::span<const std::string_view> texts,
                                                       EmbedKind kind) override;

  // Loads the model now unless it is loaded ("warm" requests, on a thread of their own).
  std::expected<void, ModelError> warm();

  // Releases the model when no request has used it for at least the idle time; true only when it
  // released one. Called by the scheduler about once a second.
  bool unload_if_idle();

  bool is_loaded();

 private:
  std::expected<std::vector<Vector>, ModelError> run(std::span<const std::string_view> texts, EmbedKind kind);
  void touch();

  ModelSpec spec_;
  std::chrono::nanoseconds idle_;
  Loader loader_;

  std::mutex slot_mutex_;
  std::unique_ptr<Embedder> slot_;  // guarded by slot_mutex_
  bool slot_broken_ = false;        // guarded by slot_mutex_: a holder failed unexpectedly

  std::mutex used_mutex_;
  std::chrono::steady_clock::time_point last_used_;  // guarded by used_mutex_

  std::atomic<unsigned> queries_waiting_{0};
};

}  // namespace tavo_models
