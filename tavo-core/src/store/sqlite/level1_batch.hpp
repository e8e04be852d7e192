// A level-1 result as the group commit writes it. The full-text form of each new chunk text (its
// CJK bigrams, what tavo_cjk_bigrams gives inside SQL) and the compressed chunk blocks are computed
// by the caller before it joins a group, so the thread holding the writer spends its time on
// inserts only.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "store/sqlite/chunk_block.hpp"
#include "tavo_core/store/chunk_store.hpp"

namespace tavo_core::store::sqlite::detail {

// What storing the chunks of one new content needs beyond the chunks themselves.
struct PreparedChunks {
  std::vector<std::string> fts_texts;  // one per chunk, in order
  // The chunk blocks, or the error that making them gave; an error is returned only when the
  // content turns out to be new, as when the blocks were made inside the transaction.
  std::expected<std::vector<BlockFrame>, StoreError> blocks;
};

struct PreparedLevel1 {
  const Level1Result* result = nullptr;
  PreparedChunks chunks;  // of result->content; empty without one
};

// The full-text form of each chunk text, exactly as tavo_cjk_bigrams makes it (text that is not
// UTF-8 included).
std::vector<std::string> fts_texts_of(std::span<const model::ChunkText> chunks);

// The full-text texts and the blocks of a content's chunks.
PreparedChunks prepare_chunks(std::span<const model::ChunkText> chunks);

// The result with the full-text texts and the blocks of its new content.
PreparedLevel1 prepare_level1(const Level1Result& result);

}  // namespace tavo_core::store::sqlite::detail
