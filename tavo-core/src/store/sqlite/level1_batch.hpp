// A level-1 result as the group commit writes it, and the slots of the group commit. The full-text form of
// each new chunk text (its CJK bigrams, what tavo_cjk_bigrams gives inside SQL), its tokens and the
// compressed chunk blocks are computed by the caller before it joins a group, so the thread holding the
// writer spends its time on inserts only.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/sqlite/chunk_block.hpp"
#include "store/sqlite/fts_prebuilt.hpp"
#include "store/sqlite/fts_tokens.hpp"
#include "tavo_core/model.hpp"
#include "tavo_core/store/chunk_store.hpp"
#include "tavo_core/store/sqlite/connection.hpp"

namespace tavo_core::store::sqlite::detail {

// What storing the chunks of one new content needs beyond the chunks themselves.
struct PreparedChunks {
  std::vector<std::string> fts_texts;  // one per chunk, in order
  // The tokens of each full-text text, for the writer to replay (fts_tokens.hpp); one per chunk,
  // nullopt where they could not be made or were not (see prepare_chunks).
  std::vector<std::optional<FtsTokens>> fts_tokens;
  // The chunk blocks, or the error that making them gave; an error is returned only when the
  // content turns out to be new, as when the blocks were made inside the transaction.
  std::expected<std::vector<BlockFrame>, StoreError> blocks;
  // The row id reserved for the first chunk, the next ones following (0: none reserved, the
  // chunks take SQLite's next row ids).
  std::int64_t first_id = 0;
};

struct PreparedLevel1 {
  const Level1Result* result = nullptr;
  PreparedChunks chunks;  // of result->content; empty without one
  // The full-text segment of the whole batch this result came in (fts_prebuilt.hpp), if built.
  std::shared_ptr<const PrebuiltFts> prebuilt;
};

// A claim as the group commit makes it: its arguments, its clock reading, and the jobs claimed.
struct ClaimRequest {
  std::uint8_t level = 0;
  std::uint64_t limit = 0;
  std::int64_t now = 0;
  std::vector<model::QueueEntry> claimed;  // in the statement's order, once written
};

// One caller's place in the group commit: a claim, level-1 results, or both, and their outcomes once
// written. A batch makes every claim before any result.
struct GroupSlot {
  ClaimRequest* claim = nullptr;
  std::span<const PreparedLevel1> results;
  // Once written: the claim's outcome (with a claim) and each result's, in order.
  std::optional<std::expected<void, StoreError>> claim_outcome;
  std::vector<std::expected<void, StoreError>> result_outcomes;
  std::exception_ptr thrown;
  bool written = false;
  bool done() const { return written || thrown != nullptr; }
};

// A prepared exchange (SqliteStore::prepare_exchange): the results it owns, prepared in place (each
// PreparedLevel1 points into `results`, so neither vector changes after preparing), and its claim.
struct Exchange {
  std::vector<Level1Result> results;
  std::vector<PreparedLevel1> prepared;
  std::uint8_t level = 0;
  std::uint64_t limit = 0;
};

// Claims on the caller's connection, inside the caller's transaction (queue.cpp).
std::expected<std::vector<model::QueueEntry>, StoreError> claim_jobs(Connection& c, std::uint8_t level,
                                                                     std::uint64_t limit, std::int64_t now);

// Claimed jobs sorted into the claim statement's own order (RETURNING gives them in none).
std::vector<model::QueueEntry> in_claim_order(std::vector<model::QueueEntry> claimed);

// The full-text form of each chunk text, exactly as tavo_cjk_bigrams makes it (text that is not
// UTF-8 included).
std::vector<std::string> fts_texts_of(std::span<const model::ChunkText> chunks);

// The full-text texts, their tokens and the blocks of a content's chunks, whose row ids start at
// `first_id` (0: SQLite's next ones).
PreparedChunks prepare_chunks(std::span<const model::ChunkText> chunks, std::int64_t first_id);

// The result with the full-text texts and the blocks of its new content, its chunks' row ids from
// `first_id`.
PreparedLevel1 prepare_level1(const Level1Result& result, std::int64_t first_id);

// The batch's full-text segment, built from the prepared results' rows, shared by those with a
// content; left out when it cannot be built.
void prebuild_fts(std::span<PreparedLevel1> batch);

}  // namespace tavo_core::store::sqlite::detail
