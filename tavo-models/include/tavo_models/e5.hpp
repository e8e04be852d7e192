// The ONNX text-embedding backend: tokenises with the model's own "tokenizer.json", runs the
// transformer on the CPU through ONNX Runtime, pools the per-token output (mean or first token)
// and normalises each vector to unit length. Always used inside Batched (at most 32 texts per
// run); the lazily loaded embedder creates it on first use and drops it when idle.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tavo_models/catalogue.hpp"
#include "tavo_models/embedder.hpp"
#include "tavo_models/error.hpp"

namespace tavo_models::e5 {

struct LoadOptions {
  // The runtime library to open; none: libonnxruntime.so.1 beside the executable (see
  // tavo_platform::locate_runtime_library).
  std::optional<std::filesystem::path> runtime_library;
};

class E5Onnx {
 public:
  // Checks the files (verify_files), reads the tokenizer (at most 512 tokens per text, batches
  // padded to their longest text with id 0), and opens a session on the first file of `spec`
  // with min(available processors, 8) intra-op threads. Failures: the check's error; Other for the
  // tokenizer and the session options; Unavailable for a runtime that cannot be opened or a model
  // file it refuses.
  static std::expected<std::unique_ptr<Batched>, ModelError> load(const std::filesystem::path& model_folder,
                                                                  const ModelSpec& spec,
                                                                  const LoadOptions& options = {});
};

// One vector per text from the model output [B, L, D] (row-major): the first token's state
// (Cls) or the mean over the tokens whose mask is not 0 (Mean), then normalised to unit length;
// a text without any real token, or pooled to zeros, gives zeros.
std::vector<Vector> pool(std::span<const float> output, std::span<const std::int64_t> mask, std::size_t b,
                         std::size_t l, std::size_t d, Pooling pooling);

// A tokenizer or runtime failure as an Other error carrying its own text.
ModelError err(std::string message);

}  // namespace tavo_models::e5
