/*
 * Checks how text is cut into chunks by an estimated token budget and how the look-back before a
 * chunk reaches its embedding input. Text and section spans go into chunk(), which returns byte
 * ranges plus the range of chunks for each section; records() turns those ranges into stored
 * chunks, and embedding_inputs() puts the overlap in front. Weights are counted in quarters of a
 * token, so expected sizes follow from the characters used. The chunks themselves do not overlap:
 * look-back appears only in context_start and in the embedding inputs.
 */
#include "tavo_core/index/chunk.hpp"

#include <gtest/gtest.h>

#include "tavo_core/extract/text.hpp"

using namespace tavo_core::index::chunk;
using tavo_core::extract::SectionSpan;
using tavo_core::model::Chunk;

namespace {

// Sizes in bytes of each chunk's own text; the look-back before start is not counted.
std::vector<std::uint64_t> lengths(const Chunked& c) {
  std::vector<std::uint64_t> out;
  for (const ChunkSpan& s : c.chunks) out.push_back(s.end - s.start);
  return out;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The chunks as stored records, for embedding_inputs.
std::vector<Chunk> records(std::string_view text, const Chunked& c) {
  // The records keep the order of the spans, because sections refer to chunks by position and the
  // inputs are compared by the same index.
  std::vector<Chunk> out;
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    const auto& s = c.chunks[i];
    out.push_back({0, static_cast<std::uint32_t>(i), std::string(text.substr(s.start, s.end - s.start)), 0});
  }
  return out;
}

}  // namespace

TEST(Chunk, TokenEstimates) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("abc"), 1u);
  // Quarters are summed and rounded up: five letters are 5 quarters, hence 2 tokens. A Chinese
  // character weighs 4 quarters, a whole token, and a space weighs nothing.
  EXPECT_EQ(estimate_tokens("abcde"), 2u);
  EXPECT_EQ(estimate_tokens("中文"), 2u);
  EXPECT_EQ(estimate_tokens("a b"), 1u);
  EXPECT_EQ(quarters(U'\u3000'), 0u);
  EXPECT_EQ(quarters(U'é'), 1u);
  EXPECT_EQ(quarters(U'٣'), 1u) << "Arabic-Indic digit (Nd)";
  EXPECT_EQ(quarters(U'ア'), 4u);
  EXPECT_EQ(quarters(U'，'), 4u);
  EXPECT_EQ(quarters(U'😀'), 4u);
}

TEST(Chunk, EmptyAndBlankTexts) {
  const SectionSpan span{0, 0, 1, "t"};
  for (const std::string_view text : {"", " \t\n\u3000"}) {
    const Chunked c = chunk(text, std::span(&span, 1), ChunkParams{});
    // Blank text gives no chunk at all, and the section passed in is dropped with it instead of
    // pointing at nothing.
    EXPECT_TRUE(c.chunks.empty());
    EXPECT_TRUE(c.sections.empty());
  }
  const Chunked abc = chunk("abc", {}, ChunkParams{});
  ASSERT_EQ(abc.chunks.size(), 1u);
  EXPECT_EQ(abc.chunks[0], (ChunkSpan{0, 3, 0}));
}

TEST(Chunk, SizesWithLookBack) {
  const std::string letters(2000, 'x');
  const Chunked a = chunk(letters, {}, ChunkParams{});
  // A letter is one quarter, so 256 tokens are 1,024 letters. Later chunks give 32 tokens, or 128
  // letters, of that budget to look-back and add 896 new ones; 2000 - 1024 - 896 leaves 80.
  EXPECT_EQ(lengths(a), (std::vector<std::uint64_t>{1024, 896, 80}));
  EXPECT_EQ(a.chunks[1].context_start, 1024u - 128u);
  EXPECT_EQ(a.chunks[2].context_start, 1920u - 128u);

  const std::string han = repeat("字", 600);
  const Chunked h = chunk(han, {}, ChunkParams{});
  // The same budget in characters of one token and three bytes each: 256, then 256 - 32 = 224,
  // then the remaining 120.
  EXPECT_EQ(lengths(h), (std::vector<std::uint64_t>{256 * 3, 224 * 3, 120 * 3}));
  EXPECT_EQ(h.chunks[1].start - h.chunks[1].context_start, 32u * 3);

  // Chunks touch and cover everything, white space included.
  const std::string mixed = repeat("word 词语, ", 400) + "  \n";
  const Chunked m = chunk(mixed, {}, ChunkParams{});
  ASSERT_FALSE(m.chunks.empty());
  EXPECT_EQ(m.chunks.front().start, 0u);
  EXPECT_EQ(m.chunks.back().end, mixed.size());
  for (std::size_t i = 1; i < m.chunks.size(); ++i) EXPECT_EQ(m.chunks[i].start, m.chunks[i - 1].end);
}

TEST(Chunk, CutBackToASentenceEndPastSixtyPercent) {
  std::string late(2000, 'x');
  late[716] = '.';  // sentence end after byte 717, 70 % of the 1,021 bytes scanned
  // The scan covers 1,021 bytes because the full stop weighs 4 quarters: 1,020 letters and the
  // stop make 1,024.
  EXPECT_EQ(chunk(late, {}, ChunkParams{}).chunks[0].end, 717u);

  std::string early(2000, 'x');
  early[511] = '.';  // about 50 %: no cut
  EXPECT_EQ(chunk(early, {}, ChunkParams{}).chunks[0].end, 1021u);

  const std::string whole = "Short. Text that ends its segment";
  // The whole text fits the budget, so it is not cut at the early sentence end.
  EXPECT_EQ(chunk(whole, {}, ChunkParams{}).chunks[0].end, whole.size());
  const std::string line_feed = std::string(700, 'y') + "\n" + std::string(700, 'z');
  EXPECT_EQ(chunk(line_feed, {}, ChunkParams{}).chunks[0].end, 701u);
  const std::string colon = std::string(700, 'y') + ":" + std::string(700, 'z');
  EXPECT_EQ(chunk(colon, {}, ChunkParams{}).chunks[0].end, 1021u) << "a colon is no sentence end";
}

TEST(Chunk, SectionsSplitSegmentsAndStandAlone) {
  const std::string md = "# One\n" + std::string(1500, 'a') + "\n# Two\n" + std::string(300, 'b') + "\n";
  const auto content = tavo_core::extract::text::markdown(md);
  const Chunked c = chunk(content.text, content.sections, ChunkParams{});
  ASSERT_EQ(c.sections.size(), 2u);
  const std::uint64_t two = md.find("# Two");
  const auto& s2 = c.sections[1];
  EXPECT_EQ(c.chunks[s2.chunk_from].start, two);
  EXPECT_EQ(c.sections[0].chunk_from, 0u);
  // The chunk range is half-open: one section's chunk_to is the next one's chunk_from.
  EXPECT_EQ(c.sections[0].chunk_to, s2.chunk_from);
  EXPECT_EQ(s2.chunk_to, c.chunks.size());
  EXPECT_EQ(c.sections[1].title, "Two");
  EXPECT_EQ(c.chunks[s2.chunk_from].context_start, two) << "no look-back across a section start";

  // The spans were made from content.text, but they fit md as well because Markdown text is
  // returned unchanged.
  const auto chunks = records(md, c);
  const auto inputs = embedding_inputs(chunks, c.sections, ChunkParams{});
  ASSERT_EQ(inputs.size(), chunks.size());
  // The first chunk of the text and the first chunk of a section have nothing in front of them;
  // only chunks that continue a section carry look-back.
  EXPECT_EQ(inputs[0], chunks[0].text);
  EXPECT_EQ(inputs[s2.chunk_from], chunks[s2.chunk_from].text);
  EXPECT_EQ(inputs[1], std::string(128, 'a') + chunks[1].text)
      << "an ordinary chunk carries 32 tokens of look-back";
}

TEST(Chunk, SectionBoundInsideACharacterDoesNotSplit) {
  const std::string text = repeat("中", 100);
  const SectionSpan inside{4, text.size(), 1, "x"};  // byte 4 is inside the second character
  const Chunked c = chunk(text, std::span(&inside, 1), ChunkParams{});
  ASSERT_EQ(c.chunks.size(), 1u);
  ASSERT_EQ(c.sections.size(), 1u);
  // The only chunk starts at byte 0, before the section's byte 4, so no chunk begins inside the
  // section. Its range is empty, 1 to 1, but the section is still listed.
  EXPECT_EQ(c.sections[0].chunk_from, 1u);
  EXPECT_EQ(c.sections[0].chunk_to, 1u);
}

TEST(Chunk, WithoutOverlapInputsEqualChunks) {
  // The fields are the budget and the overlap in tokens. With no overlap each chunk gets the full
  // 1,024 letters, and 3000 - 2048 leaves 952.
  const ChunkParams params{256, 0};
  const std::string letters(3000, 'q');
  const Chunked c = chunk(letters, {}, params);
  EXPECT_EQ(lengths(c), (std::vector<std::uint64_t>{1024, 1024, 952}));
  const auto chunks = records(letters, c);
  const auto inputs = embedding_inputs(chunks, {}, params);
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(inputs[i], chunks[i].text);
}

TEST(Chunk, BackOffCarriesTheBudget) {
  // The walk starts at the second argument, stops at the floor given third and collects the
  // quarters given last. A budget of zero does not move.
  EXPECT_EQ(back_off("abcdef", 6, 0, 0), 6u);
  EXPECT_EQ(back_off("abcdef", 6, 0, 2), 4u);
  EXPECT_EQ(back_off("abcdef", 6, 3, 100), 3u) << "never past the floor";
  // The last character brings 4 quarters, still short of 5, so the one before is taken whole too
  // and the budget is overshot.
  EXPECT_EQ(back_off("ab中文", 8, 0, 5), 2u) << "two CJK characters carry 8 quarters";
  // The letters d and c make 2 quarters, the two spaces add none, and b brings the third, so the
  // walk ends at offset 1.
  EXPECT_EQ(back_off("ab  cd", 6, 0, 3), 1u) << "spaces weigh nothing: the tail reaches back to b";
}
