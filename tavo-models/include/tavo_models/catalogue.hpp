// The fixed descriptions of the two embedding models the system knows. They are data the code
// carries: every model file is checked against its digest here before it is ever loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavo_models {

// How one vector is made from the model's per-token output.
enum class Pooling {
  Mean,  // the average over the real (unmasked) tokens
  Cls,   // the first token
};

struct ModelFile {
  std::string name;    // inside the model's folder
  std::string sha256;  // 64 lower-case hex digits; empty when no published digest is known
  std::string url;     // HTTPS location of the file
};

struct ModelSpec {
  std::string id;   // recorded with every vector; what Embedder::id reports
  std::string dir;  // the model's folder inside the models folder
  unsigned dim = 0;
  Pooling pooling = Pooling::Mean;
  std::string query_prefix;
  std::string passage_prefix;
  std::uint64_t total_bytes = 0;  // download size of all files; progress is reported against it
  std::vector<ModelFile> files;   // the first one is the ONNX model file
};

// The two catalogue entries, "multilingual-e5-small@v1" then "bge-m3@v1".
const std::vector<ModelSpec>& catalogue();

}  // namespace tavo_models
