// The test embedder's vectors. Lower-casing uses ICU's full default case mapping over the whole
// text, so context-dependent mappings (a final capital sigma) come out as they would for the
// text as a whole, not character by character.
#include <unicode/ustring.h>

#include <cmath>
#include <cstdint>

#include "tavo_models/embedder.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_models {

namespace {

// Matches Unicode's White_Space code points, so a zero-width space (U+200B) is not one of them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Goes through UTF-16 because ICU works on it, then back to whole code points so that hashing
// never sees half a surrogate pair.
std::u32string lower_code_points(std::string_view text) {
  std::u16string in;
  in.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = tavo_platform::utf8::next_code_point(text, i);
    // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which splits into
    // 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      in.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      in.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      in.push_back(static_cast<char16_t>(c));
    }
  }
  std::u16string out(in.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n =
      u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                   reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &status);
  // Lower-casing can lengthen text. On overflow ICU still returns the full length, so the second
  // call gets a buffer of exactly n units.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = u_strToLower(reinterpret_cast<UChar*>(out.data()), n, reinterpret_cast<const UChar*>(in.data()),
                     static_cast<int32_t>(in.size()), "", &status);
  }
  // If ICU fails, the text is used without lower-casing; n must change with it because it bounds
  // the loop below.
  if (U_FAILURE(status)) out = in, n = static_cast<int32_t>(in.size());
  std::u32string cps;
  cps.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = out[static_cast<std::size_t>(i)];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      const char32_t lo = out[static_cast<std::size_t>(i) + 1];
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    cps.push_back(c);
  }
  return cps;
}

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// FNV-1a over the four bytes, lowest first. Passing in an earlier hash chains code points, so
// their order matters.
std::uint64_t fnv_code_point(std::uint64_t h, char32_t c) {
  for (int k = 0; k < 4; ++k) {
    h ^= static_cast<std::uint8_t>(static_cast<std::uint32_t>(c) >> (8 * k));
    h *= kFnvPrime;
  }
  return h;
}

// The remainder picks the element and the top bit the sign, so colliding features can cancel out.
// An empty v would divide by zero.
void add(Vector& v, std::uint64_t h) {
  v[h % v.size()] += (h >> 63) ? -1.0f : 1.0f;
}

}  // namespace

Vector fake_vector(std::string_view text, unsigned dim) {
  Vector v(dim, 0.0f);
  if (dim == 0) return v;
  std::u32string c = lower_code_points(text);
  std::erase_if(c, is_white_space);
  for (std::size_t i = 0; i < c.size(); ++i) add(v, fnv_code_point(kFnvOffset, c[i]));
  // Pairs are formed after white space is gone, so "a b" and "ab" give the same vector: one
  // addition each for a, b and the pair.
  for (std::size_t i = 1; i < c.size(); ++i)
    add(v, fnv_code_point(fnv_code_point(kFnvOffset, c[i - 1]), c[i]));
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // Scales to unit length; text with nothing left to hash stays all zero instead of dividing by
  // zero.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& x : v) x /= norm;
  }
  return v;
}

std::expected<std::vector<Vector>, ModelError> FakeBackend::infer(std::span<const std::string_view> texts,
                                                                  EmbedKind) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (auto t : texts) out.push_back(fake_vector(t, dim_));
  return out;
}

}  // namespace tavo_models
