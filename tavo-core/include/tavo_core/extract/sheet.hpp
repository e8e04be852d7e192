// Workbooks: one section per sheet, one tab-separated line per row. Runs in the extraction
// worker process.
#pragma once

#include <string_view>

#include "tavo_core/extract/content.hpp"

namespace tavo_core::extract::sheet {

// The file's bytes to text; Content or Corrupt.
ExtractResult xlsx(std::string_view bytes);

}  // namespace tavo_core::extract::sheet
