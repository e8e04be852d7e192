// Chunking in one forward pass per segment: each character is weighed once by the forward scan,
// and the look-back walks back at most m + 3 quarters per chunk, so the whole is linear.
#include "tavo_core/index/chunk.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "tavo_core/store/textnorm.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::index::chunk {
namespace {

using tavo_platform::utf8::next_code_point;

// The character at byte `i`, advancing `i` past it; ASCII without the general decoder.
inline char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return next_code_point(s, i);
}

// The weight of each ASCII character: spaces 0, letters and digits 1, anything else 4.
constexpr auto kAsciiQuarters = [] {
  std::array<std::uint8_t, 128> w{};
  for (unsigned c = 0; c < 128; ++c) {
    const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    w[c] = space ? 0 : alnum ? 1 : 4;
  }
  return w;
}();

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_sentence_end(char32_t c) {
  // A newline counts as an end, and so does any full stop, even the one inside 3.14. The last four
  // are the full-width marks and the ideographic full stop.
  return c == '\n' || c == '.' || c == '!' || c == '?' || c == ';' || c == 0xFF01 || c == 0xFF1B ||
         c == 0xFF1F || c == 0x3002;
}

bool is_boundary(std::string_view s, std::uint64_t pos) {
  // Bytes of the form 10xxxxxx continue a character, so a cut before one would split it. The end
  // of the text is a boundary; anything past it is not.
  return pos == s.size() || (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80);
}

// The start of the character that ends at `pos` (pos > 0).
std::uint64_t previous_start(std::string_view s, std::uint64_t pos) {
  // Steps back over at most three continuation bytes, then decodes forward to confirm that the
  // character really ends at pos.
  std::uint64_t p = pos - 1;
  for (int k = 0; k < 3 && p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80; ++k) --p;
  std::size_t q = p;
  next_code_point(s, q);
  return q == pos ? p : pos - 1;  // an ill-formed tail: step one byte
}

std::uint32_t quarters_between(std::string_view s, std::uint64_t from, std::uint64_t to) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i < to;) sum += quarters(next_char(s, i));
  return sum;
}

std::uint32_t look_back_budget(const ChunkParams& p) {
  // Four quarters make one token, so this caps the look-back at half of a chunk's budget. Target
  // 100 with overlap 80 gives min(200, 320) = 200 of 400 quarters.
  const std::uint64_t two_target = 2 * std::uint64_t{std::max<std::uint32_t>(p.target, 1)};
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(two_target, 4 * std::uint64_t{p.overlap}));
}

void chunk_segment(std::string_view text, std::uint64_t a, std::uint64_t b, const ChunkParams& params,
                   std::vector<ChunkSpan>& out) {
  const std::uint32_t m = look_back_budget(params);
  const std::uint32_t budget = 4u * std::max<std::uint32_t>(params.target, 1);
  std::uint64_t pos = a;
  while (pos < b) {
    // The look-back stops at the segment's start, so the first chunk of a segment has no context
    // and none reaches into another section.
    const std::uint64_t context_start = back_off(text, pos, a, m);
    // The context is paid for out of the chunk's own budget: with target 400 and 256 quarters of
    // context, 1600 - 256 = 1344 are left for new text.
    const std::uint32_t room = budget - quarters_between(text, context_start, pos);  // u32 arithmetic
    std::uint32_t sum = 0;
    std::uint64_t end = pos, sentence_end = 0;
    bool taken = false, seen_end = false;
    for (std::size_t i = pos; i < b;) {
      std::size_t next = i;
      const char32_t c = next_char(text, next);
      sum += quarters(c);
      // The first character is taken whatever it weighs, so each round moves forward and the outer
      // loop ends.
      if (sum > room && taken) break;
      taken = true;
      end = next;
      if (is_sentence_end(c)) {
        sentence_end = end;
        seen_end = true;
      }
      i = next;
    }
    end = std::min(end, b);
    // Falls back to the last sentence end if that keeps at least 60% of the chunk, measured in
    // bytes: of 100 bytes, an end at 60 is used and one at 59 is not. A chunk that reaches the
    // segment's end is left whole.
    if (seen_end && end < b && 10 * (sentence_end - pos) >= 6 * (end - pos)) end = sentence_end;
    out.push_back({pos, end, context_start});
    // Text cut off after the sentence end opens the next chunk, so the chunks cover the segment
    // without gaps or overlap; only context_start reaches back.
    pos = end;
  }
}

}  // namespace

std::uint32_t quarters(char32_t c) {
  if (c < 0x80) return kAsciiQuarters[c];
  if (is_space(c)) return 0;
  if (!store::textnorm::is_cjk(c) && store::textnorm::is_letter_or_digit(c)) return 1;
  return 4;
}

std::uint32_t estimate_tokens(std::string_view text) {
  const std::uint32_t sum = quarters_between(text, 0, text.size());
  // Rounds up. "hello, 世界" weighs 5 + 4 + 0 + 8 = 17 quarters, which gives 5 tokens.
  return sum / 4 + (sum % 4 != 0);
}

std::uint64_t back_off(std::string_view text, std::uint64_t from, std::uint64_t floor, std::uint32_t budget) {
  if (budget == 0) return from;
  std::uint64_t pos = from;
  std::uint32_t sum = 0;
  // The character that reaches the budget is still included, so the result can exceed it by up to
  // 3 quarters. With budget 4, "a中b" walked from its end takes b (1) and 中 (4) and stops at byte
  // 1.
  while (pos > floor && sum < budget) {
    const std::uint64_t start = std::max(previous_start(text, pos), floor);
    std::size_t i = start;
    sum += quarters(next_char(text, i));
    pos = start;
  }
  return pos;
}

Chunked chunk(std::string_view text, std::span<const extract::SectionSpan> sections,
              const ChunkParams& params) {
  Chunked out;
  bool blank = true;
  for (std::size_t i = 0; i < text.size() && blank;) blank = is_space(next_code_point(text, i));
  // Blank text yields neither chunks nor sections, even if sections were passed in.
  if (blank) return out;

  std::vector<std::uint64_t> bounds{0, text.size()};
  for (const extract::SectionSpan& s : sections) {
    for (const std::uint64_t b : {s.start, s.end}) {
      // A section edge past the end or inside a character is ignored, so it makes no cut.
      if (b <= text.size() && is_boundary(text, b)) bounds.push_back(b);
    }
  }
  std::sort(bounds.begin(), bounds.end());
  // Adjacent sections share an edge. Sections 0-10 and 10-30 of a 50-byte text leave 0, 10, 30,
  // 50, which makes three segments.
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
    chunk_segment(text, bounds[k], bounds[k + 1], params, out.chunks);

  std::vector<std::uint64_t> starts;
  starts.reserve(out.chunks.size());
  for (const ChunkSpan& c : out.chunks) starts.push_back(c.start);
  // The starts ascend because the segments are cut in order, which the binary search relies on.
  const auto count_below = [&](std::uint64_t x) {
    return static_cast<std::uint32_t>(std::lower_bound(starts.begin(), starts.end(), x) - starts.begin());
  };
  for (const extract::SectionSpan& s : sections) {
    model::Section sec;
    sec.title = s.title;
    sec.level = s.level;
    sec.chunk_from = count_below(s.start);
    // The range excludes chunk_to: with chunk starts 0, 10, 25, 40, a section 10-40 gets 1 to 3.
    // The max turns a reversed section into an empty range.
    sec.chunk_to = std::max(sec.chunk_from, count_below(s.end));
    out.sections.push_back(std::move(sec));
  }
  return out;
}

std::vector<std::string> embedding_inputs(std::span<const model::Chunk> chunks,
                                          std::span<const model::Section> sections,
                                          const ChunkParams& params) {
  // Holds the first chunk of each section and the first one after it. These get no text from the
  // chunk before, which belongs to other content. For a section 1 to 3, chunks 1 and 3 stand alone
  // and chunk 2 gets the tail of chunk 1.
  std::unordered_set<std::uint32_t> alone;
  for (const model::Section& s : sections) {
    alone.insert(s.chunk_from);
    alone.insert(s.chunk_to);
  }
  const std::uint32_t m = look_back_budget(params);
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i == 0 || alone.contains(chunks[i].seq)) {
      out.push_back(chunks[i].text);
      continue;
    }
    const std::string_view prev = chunks[i - 1].text;
    // The tail comes from the previous chunk alone, so one lighter than the look-back budget is
    // repeated whole.
    std::string input(prev.substr(back_off(prev, prev.size(), 0, m)));
    input += chunks[i].text;
    out.push_back(std::move(input));
  }
  return out;
}

}  // namespace tavo_core::index::chunk
