// Grapheme clusters come from ICU's character break iterator (extended grapheme clusters, as
// the tokenizers library's segmentation). Text without any non-ASCII byte is split one byte at a
// time except "\r\n", which is one cluster.
#include "tokenizer/charsmap.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstring>
#include <memory>

#include "tavo_platform/utf8.hpp"

namespace tavo_models::tokenizer {

namespace {

std::uint32_t has_leaf(std::uint32_t u) {
  return (u >> 8) & 1u;
}
std::uint32_t value(std::uint32_t u) {
  return u & ((1u << 31) - 1);
}
std::uint32_t label(std::uint32_t u) {
  return u & ((1u << 31) | 0xFFu);
}
std::uint32_t offset(std::uint32_t u) {
  return (u >> 10) << ((u & (1u << 9)) >> 6);
}

struct BreakDeleter {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

// One character break iterator per thread, created on first use: opening one costs far more
// than tokenising a short text.
UBreakIterator* thread_breaker() {
  thread_local std::unique_ptr<UBreakIterator, BreakDeleter> breaker = [] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* b = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    return std::unique_ptr<UBreakIterator, BreakDeleter>(U_SUCCESS(status) ? b : nullptr);
  }();
  return breaker.get();
}

bool has_non_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

}  // namespace

std::expected<CharsMap, std::string> CharsMap::parse(std::string_view blob) {
  if (blob.size() < 4) return std::unexpected("precompiled_charsmap is too short");
  std::uint32_t trie_size = 0;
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
    pos ^= c;
    if (pos >= array_.size()) return std::nullopt;
    const std::uint32_t unit = array_[pos];
    if (label(unit) != c) return std::nullopt;
    pos ^= offset(unit);
    if (pos >= array_.size()) return std::nullopt;
    if (has_leaf(unit)) {
      const std::size_t at = value(array_[pos]);
      if (at >= normalized_.size()) return std::nullopt;
      const std::size_t end = normalized_.find('\0', at);
      return std::string_view(normalized_)
          .substr(at, (end == std::string::npos ? normalized_.size() : end) - at);
    }
  }
  return std::nullopt;
}

void CharsMap::normalize(std::string_view text, std::string& out) const {
  const auto one_char_wise = [&](std::string_view grapheme) {
    for (std::size_t i = 0; i < grapheme.size();) {
      const int n = tavo_platform::utf8::sequence_length(grapheme, i);
      const std::size_t len = static_cast<std::size_t>(n > 0 ? n : -n);
      const std::string_view part = grapheme.substr(i, len);
      if (auto rep = transform(part)) {
        out += *rep;
      } else {
        out += part;
      }
      i += len;
    }
  };
  const auto cluster = [&](std::string_view g) {
    if (g.size() == 1 && static_cast<unsigned char>(g[0]) < 0x80) {
      const auto& rep = ascii_[static_cast<unsigned char>(g[0])];
      if (rep) {
        out += *rep;
      } else {
        out += g;
      }
      return;
    }
    if (g.size() < 6) {
      if (auto rep = transform(g)) {
        out += *rep;
        return;
      }
    }
    one_char_wise(g);
  };

  if (!has_non_ascii(text)) {
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t len = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      cluster(text.substr(i, len));
      i += len;
    }
    return;
  }
  UBreakIterator* breaker = thread_breaker();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut =
      breaker ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
  if (ut != nullptr && U_SUCCESS(status)) ubrk_setUText(breaker, ut, &status);
  if (ut == nullptr || U_FAILURE(status)) {
    if (ut != nullptr) utext_close(ut);
    one_char_wise(text);  // no segmentation available: character by character
    return;
  }
  std::int32_t from = ubrk_first(breaker);
  for (std::int32_t to = ubrk_next(breaker); to != UBRK_DONE; from = to, to = ubrk_next(breaker)) {
    cluster(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
  }
  utext_close(ut);
}

}  // namespace tavo_models::tokenizer
