// The one error type of the embedding models. Callers act on the kind (the service reports a
// failed download as "network", "checksum" or "disk"); the display text is what they log, show
// or store as a job's failure text, so the texts are fixed here and nowhere else.
#pragma once

#include <string>
#include <utility>

namespace tavo_models {

enum class ModelErrorKind {
  Unavailable,       // a model file missing, unreadable, or refused by the runtime
  ChecksumMismatch,  // a model file whose SHA-256 differs from the catalogue
  Network,           // a download request that failed or broke off
  Other,             // tokenizer and runtime failures, wrong output shapes, locks, disk writes
};

struct ModelError {
  ModelErrorKind kind = ModelErrorKind::Other;
  std::string message;

  static ModelError unavailable(std::string m) { return {ModelErrorKind::Unavailable, std::move(m)}; }
  static ModelError checksum(std::string m) { return {ModelErrorKind::ChecksumMismatch, std::move(m)}; }
  static ModelError network(std::string m) { return {ModelErrorKind::Network, std::move(m)}; }
  static ModelError other(std::string m) { return {ModelErrorKind::Other, std::move(m)}; }

  // "模型不可用：{message}", "模型文件校验和不匹配：{message}", or the message alone.
  std::string display() const;
};

}  // namespace tavo_models
