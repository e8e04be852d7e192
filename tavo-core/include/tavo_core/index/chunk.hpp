// Chunking: the text of one extracted document cut into chunks of about 256 estimated tokens
// that never cross a section boundary, the sections mapped onto chunk ranges, and the texts
// that are embedded for each chunk. Token counts are estimated without a tokenizer, in quarters
// of a token per character. Everything here is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_core/extract/content.hpp"
#include "tavo_core/model/records.hpp"
#include "tavo_core/model/section.hpp"

namespace tavo_core::index::chunk {

// In estimated tokens. `target` is a chunk's size including its look-back over the chunk before
// it; `overlap` the size of that look-back.
struct ChunkParams {
  std::uint32_t target = 256;
  std::uint32_t overlap = 32;
};

// One chunk: its own text is [start, end); [context_start, start) is the look-back that only
// sizes it. All three lie on character boundaries.
struct ChunkSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t context_start = 0;

  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

struct Chunked {
  // Consecutive, touching, covering the whole text (white space included).
  std::vector<ChunkSpan> chunks;
  // One per input span, in input order, with chunk ranges [chunk_from, chunk_to).
  std::vector<model::Section> sections;
};

// The weight of one character in quarters of a token: 0 for white space, 1 for a letter or digit
// outside the CJK ranges, 4 for everything else (CJK, kana, Hangul, punctuation, symbols).
std::uint32_t quarters(char32_t c);

// The sum of quarters over the text, divided by 4 and rounded up.
std::uint32_t estimate_tokens(std::string_view text);

// The start of the tail of text[floor, from) that carries at least `budget` quarters (at most
// budget + 3), or `floor` when the whole stretch carries less.
std::uint64_t back_off(std::string_view text, std::uint64_t from, std::uint64_t floor, std::uint32_t budget);

Chunked chunk(std::string_view text, std::span<const extract::SectionSpan> sections,
              const ChunkParams& params);

// One text per chunk, in order: the chunk prefixed with the tail of the chunk before it, except
// for the first chunk and the chunks where a section begins or ends, which stand alone.
std::vector<std::string> embedding_inputs(std::span<const model::Chunk> chunks,
                                          std::span<const model::Section> sections,
                                          const ChunkParams& params);

}  // namespace tavo_core::index::chunk
