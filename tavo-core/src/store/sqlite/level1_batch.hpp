// A level-1 result as the group commit writes it. The full-text form of each new chunk text (its
// CJK bigrams, what tavo_cjk_bigrams gives inside SQL) is computed by the caller before it joins a
// group, so the thread holding the writer spends its time on inserts only.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tavo_core/store/chunk_store.hpp"

namespace tavo_core::store::sqlite::detail {

struct PreparedLevel1 {
  const Level1Result* result = nullptr;
  std::vector<std::string> fts_texts;  // one per chunk of result->content, in order; empty without one
};

// The full-text form of each chunk text, exactly as tavo_cjk_bigrams makes it (text that is not
// UTF-8 included).
std::vector<std::string> fts_texts_of(std::span<const model::ChunkText> chunks);

// The result with the full-text texts of its new content.
PreparedLevel1 prepare_level1(const Level1Result& result);

}  // namespace tavo_core::store::sqlite::detail
