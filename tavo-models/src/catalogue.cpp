// The catalogue's locations follow the hub's path shape /{account}/{repository}/resolve/
// {revision}/{file}. The published SHA-256 digests of the four files could not be confirmed where
// this was written, so they are left empty: an empty digest never matches a computed one, so
// these files fail the check (and a download of them fails with a checksum mismatch) until the
// confirmed digests are filled in here. A wrong digest would be worse than none.
#include "tavo_models/catalogue.hpp"

namespace tavo_models {

namespace {

constexpr const char* kHub = "https://huggingface.co/Xenova";

std::vector<ModelSpec> build() {
  const std::string e5 = std::string(kHub) + "/multilingual-e5-small/resolve/main/";
  // The second model should be pinned to one commit of its repository; until that commit is
  // confirmed the files are fetched from "main" (they cannot pass the check either way).
  const std::string bge = std::string(kHub) + "/bge-m3/resolve/main/";
  return {
      ModelSpec{.id = "multilingual-e5-small@v1",
                .dir = "multilingual-e5-small",
                .dim = 384,
                .pooling = Pooling::Mean,
                .query_prefix = "query: ",
                .passage_prefix = "passage: ",
                .total_bytes = 135'390'915,
                .files = {{"model_quantized.onnx", "", e5 + "onnx/model_quantized.onnx"},
                          {"tokenizer.json", "", e5 + "tokenizer.json"}}},
      ModelSpec{.id = "bge-m3@v1",
                .dir = "bge-m3",
                .dim = 1024,
                .pooling = Pooling::Cls,
                .query_prefix = "",
                .passage_prefix = "",
                .total_bytes = 586'777'351,
                .files = {{"model_quantized.onnx", "", bge + "onnx/model_quantized.onnx"},
                          {"tokenizer.json", "", bge + "tokenizer.json"}}},
  };
}

}  // namespace

const std::vector<ModelSpec>& catalogue() {
  static const std::vector<ModelSpec> entries = build();
  return entries;
}

}  // namespace tavo_models
