/*
 * Wraps an embedder that is loaded on first use and dropped again after a quiet period. Embedding
 * and warming both fill the same slot through the loader, and a later call reloads it after an
 * unload. One mutex guards the slot and is held through loading and inference, so model calls run
 * one at a time; a second guards the time of last use. The two are not held together, so they
 * cannot deadlock against each other. An exception marks the slot broken, and from then on calls
 * that need the model return an error.
 */
#include "tavo_models/lazy.hpp"

#include <thread>

#include "log.hpp"
#include "tavo_models/files.hpp"
#include "tavo_platform/memory.hpp"

namespace tavo_models {

namespace {

constexpr std::string_view kLogTarget = "tavo_models::lazy";
const char* const kPoisoned = "嵌入器锁中毒";

}  // namespace

std::expected<std::shared_ptr<LazyEmbedder>, ModelError> LazyEmbedder::create(
    const std::filesystem::path& models_folder, const ModelSpec& spec, std::chrono::nanoseconds idle,
    e5::LoadOptions options) {
  const std::filesystem::path dir = models_folder / spec.dir;
  // Files are checked here, so a missing or damaged model is reported at creation rather than at
  // the first query.
  if (auto ok = files::verify_files(dir, spec); !ok) return std::unexpected(ok.error());
  // The captures are copies because the loader runs after this function has returned, and again
  // after each unload.
  Loader loader = [dir, spec, options]() -> std::expected<std::unique_ptr<Embedder>, ModelError> {
    auto model = e5::E5Onnx::load(dir, spec, options);
    if (!model) return std::unexpected(model.error());
    return std::unique_ptr<Embedder>(std::move(*model));
  };
  return std::make_shared<LazyEmbedder>(spec, idle, std::move(loader));
}

LazyEmbedder::LazyEmbedder(ModelSpec spec, std::chrono::nanoseconds idle, Loader loader)
    : spec_(std::move(spec)),
      idle_(idle),
      loader_(std::move(loader)),
      last_used_(std::chrono::steady_clock::now()) {}

void LazyEmbedder::touch() {
  std::lock_guard lock(used_mutex_);
  last_used_ = std::chrono::steady_clock::now();
}

std::expected<std::vector<Vector>, ModelError> LazyEmbedder::run(std::span<const std::string_view> texts,
                                                                 EmbedKind kind) {
  std::lock_guard lock(slot_mutex_);
  if (slot_broken_) return std::unexpected(ModelError::other(kPoisoned));
  try {
    if (!slot_) {
      auto loaded = loader_();
      // A load that returns an error leaves the slot empty but not broken, so the next call tries
      // again.
      if (!loaded) return std::unexpected(loaded.error());
      slot_ = std::move(*loaded);
    }
    return slot_->embed(texts, kind);
  } catch (...) {
    slot_broken_ = true;
    return std::unexpected(ModelError::other(kPoisoned));
  }
}

std::expected<std::vector<Vector>, ModelError> LazyEmbedder::embed(std::span<const std::string_view> texts,
                                                                   EmbedKind kind) {
  if (kind == EmbedKind::Query) {
    // Raised before waiting for the slot, so that a passage batch in progress sees the query and
    // pauses before its next slice.
    queries_waiting_.fetch_add(1);
    auto result = run(texts, kind);
    queries_waiting_.fetch_sub(1);
    touch();
    return result;
  }
  std::vector<Vector> out;
  out.reserve(texts.size());
  // Passages go in slices so that a query waits for the current slice, not the whole batch. With a
  // slice of 4, ten texts would run as 4, 4 and 2. An empty batch does not load the model.
  for (std::size_t from = 0; from < texts.size(); from += kPassageSlice) {
    while (queries_waiting_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto got = run(texts.subspan(from, std::min(kPassageSlice, texts.size() - from)), kind);
    // One failed slice fails the whole batch; vectors from earlier slices are discarded.
    if (!got) return std::unexpected(std::move(got.error()));
    for (auto& v : *got) out.push_back(std::move(v));
  }
  touch();
  return out;
}

// Loads the model without embedding anything. If it is already loaded, only the idle clock
// restarts.
std::expected<void, ModelError> LazyEmbedder::warm() {
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_broken_) return std::unexpected(ModelError::other(kPoisoned));
    if (!slot_) {
      try {
        auto loaded = loader_();
        if (!loaded) return std::unexpected(loaded.error());
        slot_ = std::move(*loaded);
      } catch (...) {
        slot_broken_ = true;
        return std::unexpected(ModelError::other(kPoisoned));
      }
      detail::log(spdlog::level::info, kLogTarget, "嵌入模型已预热 model={}", spec_.id);
    }
  }
  touch();
  return {};
}

bool LazyEmbedder::unload_if_idle() {
  std::chrono::steady_clock::duration elapsed;
  {
    std::lock_guard lock(used_mutex_);
    elapsed = std::chrono::steady_clock::now() - last_used_;
  }
  // Checked before taking the slot mutex, so a recently used model returns at once without waiting
  // for a running inference.
  if (elapsed < idle_) return false;
  std::unique_ptr<Embedder> model;
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_broken_ || !slot_) return false;
    model = std::move(slot_);
    // Destroyed while the mutex is still held, so a new load cannot start until the old model's
    // memory is released.
    model.reset();  // the runtime session, the tokenizer and their memory go here
    detail::log(spdlog::level::info, kLogTarget, "嵌入模型闲置，已释放 model={}", spec_.id);
  }
  // The runtime's arenas were freed to the C allocator; hand the free pages back to the system
  // so the service's resident size falls too.
  tavo_platform::memory::give_back_free_pages();
  return true;
}

// Waits for a load or inference in progress, since both hold the slot mutex.
bool LazyEmbedder::is_loaded() {
  std::lock_guard lock(slot_mutex_);
  return !slot_broken_ && slot_ != nullptr;
}

}  // namespace tavo_models
