/*
 * Turns a model error into display text: unavailable and checksum errors gain a Chinese prefix,
 * others return the bare message.
 */
#include "tavo_models/error.hpp"

namespace tavo_models {

std::string ModelError::display() const {
  switch (kind) {
    case ModelErrorKind::Unavailable:
      return "模型不可用：" + message;
    case ModelErrorKind::ChecksumMismatch:
      return "模型文件校验和不匹配：" + message;
    case ModelErrorKind::Network:
    case ModelErrorKind::Other:
      break;
  }
  return message;
}

}  // namespace tavo_models
