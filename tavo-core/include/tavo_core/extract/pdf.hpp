// PDF documents: page texts, the page count, refusal of encrypted files, and the finding that a
// document has pages but no text layer. Runs in the extraction worker process.
#pragma once

#include <string_view>

#include "tavo_core/extract/content.hpp"

namespace tavo_core::extract::pdf {

// The file's bytes to text of at most limits.max_pdf_pages pages; Content, Encrypted or Corrupt.
ExtractResult extract(std::string_view bytes, const ExtractLimits& limits);

}  // namespace tavo_core::extract::pdf
