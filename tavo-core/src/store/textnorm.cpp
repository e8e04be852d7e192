#include "tavo_core/store/textnorm.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "tavo_platform/utf8.hpp"

namespace tavo_core::store::textnorm {

namespace {

// The full lower-case mapping of one character on its own. Mapping a lone character makes the
// mapping context-free (no final sigma), and the root locale keeps Turkish and Lithuanian rules
// out whatever the process locale is.
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return;
  }
  // Most letters (all of CJK) have no lower-case form: skip the mapping call for them.
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    tavo_platform::utf8::append(out, c);
    return;
  }
  UChar src[U16_MAX_LENGTH];
  int32_t src_len = 0;
  [[maybe_unused]] UBool error = false;
  U16_APPEND(src, src_len, U16_MAX_LENGTH, static_cast<UChar32>(c), error);
  UChar dst[16];  // full mappings are at most three characters
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst, 16, src, src_len, "", &status);
  if (U_FAILURE(status)) {
    tavo_platform::utf8::append(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 m;
    U16_NEXT(dst, i, n, m);
    tavo_platform::utf8::append(out, static_cast<char32_t>(m));
  }
}

}  // namespace

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::string squash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = tavo_platform::utf8::next_code_point(text, i);
    if (is_letter_or_digit(c)) append_lower(out, c);
  }
  return out;
}

std::string cjk_bigrams(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  // The current CJK run as a byte range of `text` holding `run_chars` characters. CJK characters
  // are always well-formed, so the run's bytes are copied as they stand.
  std::size_t run_start = 0, run_chars = 0;
  auto flush = [&](std::size_t run_end) {
    if (run_chars == 0) return;
    out += ' ';
    if (run_chars == 1) {
      out.append(text.substr(run_start, run_end - run_start));
    } else {
      // Each character after the first closes the pair that its predecessor opens; the two are
      // adjacent in `text`, so a pair is one byte range.
      std::size_t prev = run_start, i = run_start;
      tavo_platform::utf8::next_code_point(text, i);
      while (i < run_end) {
        std::size_t cur = i;
        tavo_platform::utf8::next_code_point(text, i);
        out.append(text.substr(prev, i - prev));
        out += ' ';
        prev = cur;
      }
    }
    out += ' ';
    run_chars = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = tavo_platform::utf8::next_code_point(text, i);
    if (is_cjk(c)) {
      if (run_chars++ == 0) run_start = start;
      continue;
    }
    flush(start);
    std::string_view bytes = text.substr(start, i - start);
    if (c == 0xFFFD && bytes != "\xEF\xBF\xBD") {
      tavo_platform::utf8::append(out, c);  // an ill-formed sequence
    } else {
      out.append(bytes);
    }
  }
  flush(text.size());
  return out;
}

}  // namespace tavo_core::store::textnorm
