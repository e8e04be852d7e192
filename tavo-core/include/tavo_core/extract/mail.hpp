// Mail messages: the first text body, headers as extra facts. Runs in the extraction worker
// process.
#pragma once

#include <string_view>

#include "tavo_core/extract/content.hpp"

namespace tavo_core::extract::mail {

// The file's bytes to text; Content or Corrupt ("无法解析邮件").
ExtractResult eml(std::string_view bytes);

}  // namespace tavo_core::extract::mail
