// ChunkStore: extracted content and its chunks, as the indexing engine and the search engine use
// them. A content (MIME type, section outline, page count) and its chunks hang off the content
// hash, so every item with the same bytes shares one copy. Engines take the store as a template
// parameter constrained by this concept; nothing dispatches at run time.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavo_core/model.hpp"
#include "tavo_core/store/error.hpp"

namespace tavo_core::store {

// A half-open range [from, to) of chunk seqs.
struct SeqRange {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

// One item's level-1 result as the indexing pipeline hands it to the store: the content to store
// (none when the bytes were known and are only linked), and what becomes of the item and its job.
struct Level1Result {
  struct NewContent {
    std::string mime;
    std::vector<model::Section> sections;
    std::vector<model::ChunkText> chunks;
    std::optional<std::uint32_t> pages;
  };
  // The item row as the worker read it before it hashed the file. When the row no longer shows
  // it at the write (a change was applied meanwhile), the result is stale: it is not written and
  // the job goes back to be done again.
  struct Seen {
    std::int64_t modified_at = 0;
    std::int64_t size = 0;
    std::optional<model::Hash> content_hash;
  };
  std::int64_t job_id = 0;
  std::int64_t item_id = 0;
  std::optional<Seen> seen;
  model::Hash hash;
  std::optional<NewContent> content;
  bool needs_ocr = false;
  // The priority of the item's level-2 job, queued when the item moves from level 0 to 1; without
  // one the item goes straight on to level 2.
  std::optional<double> l2_priority;
};

// What storing level-1 results together with a claim gave: each result's outcome, in the order
// handed in, and the jobs claimed (or the claim's error).
struct StoredAndClaimed {
  std::vector<std::expected<void, StoreError>> stored;
  std::expected<std::vector<model::QueueEntry>, StoreError> claimed;
};

template <typename S>
concept ChunkStore = requires(const S& s, const model::Hash& h, std::string_view text,
                              std::span<const model::Section> sections,
                              std::span<const model::ChunkText> chunks, std::span<const std::int64_t> ids,
                              std::uint32_t n, std::int64_t id, std::uint64_t limit) {
  { s.has_content(h) } -> std::same_as<std::expected<bool, StoreError>>;
  { s.put_content(h, text, sections, chunks) } -> std::same_as<std::expected<void, StoreError>>;
  { s.store_level1(std::declval<const Level1Result&>()) } -> std::same_as<std::expected<void, StoreError>>;
  {
    s.store_and_claim(std::span<const Level1Result>{}, std::uint8_t{1}, limit)
    } -> std::same_as<StoredAndClaimed>;
  {
    s.write_exchange(s.prepare_exchange(std::vector<Level1Result>{}, std::uint8_t{1}, limit))
    } -> std::same_as<StoredAndClaimed>;
  { s.sections_for(h) } -> std::same_as<std::expected<std::vector<model::Section>, StoreError>>;
  { s.content_pages(h) } -> std::same_as<std::expected<std::optional<std::uint32_t>, StoreError>>;
  { s.set_content_pages(h, n) } -> std::same_as<std::expected<void, StoreError>>;
  {
    s.chunks_for(h, std::optional<SeqRange>{})
    } -> std::same_as<std::expected<std::vector<model::Chunk>, StoreError>>;
  { s.chunk_text(id) } -> std::same_as<std::expected<std::string, StoreError>>;
  { s.chunk_seq(id) } -> std::same_as<std::expected<std::uint32_t, StoreError>>;
  { s.chunk_ids_from(h, n) } -> std::same_as<std::expected<std::vector<std::int64_t>, StoreError>>;
  {
    s.chunk_owners(ids)
    } -> std::same_as<std::expected<std::vector<std::pair<std::int64_t, model::Hash>>, StoreError>>;
  {
    s.search_text(text, limit)
    } -> std::same_as<std::expected<std::vector<std::pair<std::int64_t, float>>, StoreError>>;
};

}  // namespace tavo_core::store
