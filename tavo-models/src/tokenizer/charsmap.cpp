// Grapheme clusters are extended grapheme clusters (graphemes.hpp), as the tokenizers library
// segments text.
#include "tokenizer/charsmap.hpp"

#include <cstring>
#include <memory>

#include "tavo_platform/utf8.hpp"
#include "tokenizer/graphemes.hpp"

namespace tavo_models::tokenizer {

namespace {

// Bit 8 says that a key ends at this node.
std::uint32_t has_leaf(std::uint32_t u) {
  return (u >> 8) & 1u;
}
std::uint32_t value(std::uint32_t u) {
  return u & ((1u << 31) - 1);
}
// Bit 31 is kept along with the low byte, so a unit with that bit set never equals an input byte.
std::uint32_t label(std::uint32_t u) {
  return u & ((1u << 31) | 0xFFu);
}
// Bit 9 selects a larger scale by shifting 8 more bits: 0xC00 gives 3, while 0xE00 gives 3 << 8 =
// 768.
std::uint32_t offset(std::uint32_t u) {
  return (u >> 10) << ((u & (1u << 9)) >> 6);
}

}  // namespace

std::expected<CharsMap, std::string> CharsMap::parse(std::string_view blob) {
  if (blob.size() < 4) return std::unexpected("precompiled_charsmap is too short");
  std::uint32_t trie_size = 0;
  // Builds the number from the last byte down, so the result does not depend on the host's byte
  // order. Bytes 08 00 00 00 give 8: two units, with the replacement strings starting at byte 12.
  for (int k = 3; k >= 0; --k)
    trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[static_cast<std::size_t>(k)]);
  if (trie_size % 4 != 0 || trie_size == 0 || trie_size > blob.size() - 4) {
    return std::unexpected("precompiled_charsmap has a bad trie size");
  }
  CharsMap m;
  m.array_.resize(trie_size / 4);
  for (std::size_t i = 0; i < m.array_.size(); ++i) {
    std::uint32_t u = 0;
    for (int k = 3; k >= 0; --k)
      u = (u << 8) | static_cast<unsigned char>(blob[4 + 4 * i + static_cast<std::size_t>(k)]);
    m.array_[i] = u;
  }
  m.normalized_ = std::string(blob.substr(4 + trie_size));
  // Starts at 1 because transform stops at a zero byte; a NUL in the text is therefore copied
  // unchanged.
  for (int c = 1; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    m.ascii_[c] = m.transform(std::string_view(&ch, 1));
  }
  return m;
}

std::optional<std::string_view> CharsMap::transform(std::string_view chunk) const {
  if (array_.empty()) return std::nullopt;
  std::size_t pos = offset(array_[0]);
  for (unsigned char c : chunk) {
    if (c == 0) break;
    // Each step XORs the input byte into the position and checks the label there, then XORs in
    // that unit's offset to reach its children. A position of 0x40 and the byte 0x61 lead to unit
    // 0x21.
    pos ^= c;
    if (pos >= array_.size()) return std::nullopt;
    const std::uint32_t unit = array_[pos];
    if (label(unit) != c) return std::nullopt;
    pos ^= offset(unit);
    if (pos >= array_.size()) return std::nullopt;
    // Returning at the first leaf is what makes the shortest key win. The value unit sits at the
    // position just computed.
    if (has_leaf(unit)) {
      const std::size_t at = value(array_[pos]);
      if (at >= normalized_.size()) return std::nullopt;
      const std::size_t end = normalized_.find('\0', at);
      // The replacement may have zero length. That still counts as a match, so normalize drops the
      // input.
      return std::string_view(normalized_)
          .substr(at, (end == std::string::npos ? normalized_.size() : end) - at);
    }
  }
  return std::nullopt;
}

void CharsMap::normalize(std::string_view text, std::string& out) const {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // An ASCII character followed by another ASCII character (or the end) is a cluster of its
    // own, "\r\n" excepted.
    if (c < 0x80 && (i + 1 == text.size() || static_cast<unsigned char>(text[i + 1]) < 0x80) &&
        !(c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (const auto& rep = ascii_[c]) {
        out += *rep;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const std::size_t len = grapheme_length(text, i);
    const std::string_view g = text.substr(i, len);
    i += len;
    // A Hangul syllable spelled as two 3-byte jamo is 6 bytes long, so it skips the whole-cluster
    // lookup and goes straight to its characters.
    if (g.size() < 6) {
      if (auto rep = transform(g)) {
        out += *rep;
        continue;
      }
      // A one-character cluster without an entry has nothing more to look up.
      if (tavo_platform::utf8::sequence_length(g, 0) == static_cast<int>(g.size())) {
        out += g;
        continue;
      }
    }
    for (std::size_t k = 0; k < g.size();) {
      const int n = tavo_platform::utf8::sequence_length(g, k);
      // The sign is dropped, so k advances by the magnitude for negative results too.
      const std::size_t part_len = static_cast<std::size_t>(n > 0 ? n : -n);
      const std::string_view part = g.substr(k, part_len);
      if (auto rep = transform(part)) {
        out += *rep;
      } else {
        out += part;
      }
      k += part_len;
    }
  }
}

}  // namespace tavo_models::tokenizer
