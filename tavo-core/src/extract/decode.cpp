// Text decoding and the text test. The text test and the UTF-16 guess share one zero-byte
// statistic: UTF-16 of mostly Latin letters has a zero in nearly every other byte, so counting
// zeros at even and odd positions tells the byte order; below 40 bytes the threshold t is 0 and
// nothing with a zero byte passes. This file stays free of <expected> so the fuzz build (clang
// with this standard library) can compile it alone.
#include "extract/decode.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "tavo_platform/utf8.hpp"

namespace tavo_core::extract::text {
namespace {

enum class Utf16Guess { None, Little, Big };

Utf16Guess guess_utf16(std::string_view s) {
  std::size_t m = std::min<std::size_t>(s.size(), 4096);
  const std::size_t units = m / 2;
  m = units * 2;  // the last byte is dropped when m is odd
  std::size_t even = 0, odd = 0;
  for (std::size_t i = 0; i < m; i += 2) {
    even += s[i] == '\0';
    odd += s[i + 1] == '\0';
  }
  const std::size_t e = units * 3 / 10;
  const std::size_t t = std::min<std::size_t>(s.size(), 4096) / 40;
  if (odd > e && even < t) return Utf16Guess::Little;
  if (odd < t && even > e) return Utf16Guess::Big;
  return Utf16Guess::None;
}

// UTF-16 code units to UTF-8; an unpaired surrogate and a dangling odd byte become U+FFFD.
std::string from_utf16(std::string_view s, bool little) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  const auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return little ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  };
  std::size_t i = 0;
  while (i + 1 < s.size()) {
    const char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size()) {
      const char16_t v = unit(i);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        i += 2;
        tavo_platform::utf8::append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
        continue;
      }
    }
    tavo_platform::utf8::append(out, (u >= 0xD800 && u <= 0xDFFF) ? tavo_platform::utf8::kReplacement : u);
  }
  if (i < s.size()) tavo_platform::utf8::append(out, tavo_platform::utf8::kReplacement);
  return out;
}

// The detector reads at most this many bytes. Its cost grows with what it reads (every recogniser
// walks the whole sample), and a few kilobytes of text settle the guess.
constexpr std::size_t kDetectSample = 4 * 1024;
// It reads a shorter sample first: a kilobyte of text in an East Asian multi-byte encoding is
// hundreds of characters, enough for a sure guess, and most of the detector's time goes to the
// single-byte recognisers it runs on every sample anyway. Any other guess is made again from the
// longer sample.
constexpr std::size_t kQuickSample = 1024;

// What the detector reads of a longer input: `size` bytes from the first byte outside ASCII, where
// the evidence starts (input that is not UTF-8 has one), not a head that may be all ASCII.
std::string_view detect_sample(std::string_view bytes, std::size_t size) {
  if (bytes.size() <= size) return bytes;
  const auto high = std::find_if(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; });
  const std::size_t from = high == bytes.end() ? 0 : static_cast<std::size_t>(high - bytes.begin());
  return bytes.substr(std::min(from, bytes.size() - size), size);
}

struct Guess {
  const char* name = nullptr;  // ICU's canonical name; null when there is no guess
  std::int32_t confidence = 0;
};

Guess guess_charset(UCharsetDetector* det, std::string_view sample) {
  UErrorCode status = U_ZERO_ERROR;
  ucsdet_setText(det, sample.data(), static_cast<int32_t>(sample.size()), &status);
  const UCharsetMatch* match = ucsdet_detect(det, &status);
  if (U_FAILURE(status) || !match) return {};
  Guess g{ucsdet_getName(match, &status), ucsdet_getConfidence(match, &status)};
  if (U_FAILURE(status)) return {};
  return g;
}

bool is_east_asian_multibyte(std::string_view name) {
  return name == "GB18030" || name == "Big5" || name == "EUC-KR" || name == "EUC-JP" || name == "Shift_JIS";
}

// The detector's guess from a sample of the input (detect_sample), then ICU's converter for it over
// the whole input; malformed input becomes the converter's substitute (U+FFFD for multi-byte
// encodings).
std::string detect_and_convert(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> det(ucsdet_open(&status), &ucsdet_close);
  const char* name = nullptr;
  if (U_SUCCESS(status) && bytes.size() <= static_cast<std::size_t>(INT32_MAX)) {
    Guess g = guess_charset(det.get(), detect_sample(bytes, kQuickSample));
    if (bytes.size() > kQuickSample && !(g.name && g.confidence >= 100 && is_east_asian_multibyte(g.name))) {
      g = guess_charset(det.get(), detect_sample(bytes, kDetectSample));
    }
    name = g.name;
  }
  if (!name) return tavo_platform::utf8::to_lossy(bytes);
  const icu::UnicodeString converted(bytes.data(), static_cast<int32_t>(bytes.size()), name);
  if (converted.isBogus()) return tavo_platform::utf8::to_lossy(bytes);  // no converter for the guess
  std::string out;
  converted.toUTF8String(out);
  return out;
}

}  // namespace

bool looks_like_text(std::string_view sample) {
  const std::size_t n = sample.size();
  if (n == 0) return true;
  if (n >= 2 && (sample.starts_with("\xFF\xFE") || sample.starts_with("\xFE\xFF"))) return true;
  if (sample.find('\0') != std::string_view::npos) {
    if (n < 8) return false;
    return guess_utf16(sample) != Utf16Guess::None;
  }
  std::size_t controls = 0;
  for (const char ch : sample) {
    const auto c = static_cast<unsigned char>(ch);
    controls += c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D;
  }
  return controls * 100 < n;
}

std::string decode(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF"))
    return tavo_platform::utf8::to_lossy(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) return from_utf16(bytes.substr(2), true);
  if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF")) return from_utf16(bytes.substr(2), false);
  // UTF-16 of ASCII letters is also valid UTF-8 (NUL is a character), so the zero-byte test has
  // to come first, or such a file would come back with a NUL between every two letters.
  const std::string_view window = bytes.substr(0, 4096);
  if (bytes.size() >= 8 && window.find('\0') != std::string_view::npos) {
    switch (guess_utf16(bytes)) {
      case Utf16Guess::Little:
        return from_utf16(bytes, true);
      case Utf16Guess::Big:
        return from_utf16(bytes, false);
      case Utf16Guess::None:
        break;
    }
  }
  if (tavo_platform::utf8::is_valid(bytes)) return std::string(bytes);
  return detect_and_convert(bytes);
}

}  // namespace tavo_core::extract::text
