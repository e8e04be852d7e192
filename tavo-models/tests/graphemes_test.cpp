// Our grapheme clusters against ICU's character break iterator, on fixed cases and on random
// strings drawn from the code points that the segmentation rules treat specially.
//
// Left out: Indic conjuncts (a consonant, a virama, a consonant), which ICU keeps together by a
// rule of its own. They cannot change what the tokenizer does: every piece either way is one
// character or at least six bytes long, and both are mapped character by character.
#include "src/tokenizer/graphemes.hpp"

#include <gtest/gtest.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <random>
#include <string>
#include <vector>

#include "tavo_platform/utf8.hpp"

namespace {

std::vector<std::size_t> ours(const std::string& s) {
  std::vector<std::size_t> b;
  for (std::size_t i = 0; i < s.size();) {
    i += tavo_models::tokenizer::grapheme_length(s, i);
    b.push_back(i);
  }
  return b;
}

std::vector<std::size_t> icu_clusters(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  ubrk_setUText(it, ut, &status);
  std::vector<std::size_t> b;
  ubrk_first(it);
  for (int32_t p = ubrk_next(it); p != UBRK_DONE; p = ubrk_next(it)) b.push_back(static_cast<std::size_t>(p));
  utext_close(ut);
  ubrk_close(it);
  return b;
}

}  // namespace

TEST(Graphemes, SameClustersAsIcu) {
  const std::vector<std::string> fixed = {"abc",
                                          "a\r\nb\n\rc",
                                          "e\u0301\u0302x",
                                          "👨‍👩‍👧‍👦!",
                                          "👍🏽👍",
                                          "🇫🇷🇩🇪🇯",
                                          "ᄀ\u1161\u11A8각\u11A8",
                                          "ก่ำ",
                                          "\u0600\u0661x",
                                          "\u200d\u200d🙂",
                                          "a\u200d🙂",
                                          "❤️‍🔥",
                                          "\x01\u0301",
                                          "한국어 텍스트",
                                          "カ\u3099ナ",
                                          "\U0001F3F4\U000E0067\U000E0062\U000E007F"};
  for (const auto& s : fixed) EXPECT_EQ(ours(s), icu_clusters(s)) << s;

  const std::vector<char32_t> pool = {
      'a',    ' ',     '\r',    '\n',   0x01,    0x0301, 0x0308,  0x200D,  0x200C,  0x1F600, 0x1F3FB, 0x2764,
      0xFE0F, 0x1F1E6, 0x1F1E8, 0x1100, 0x1161,  0x11A8, 0xAC00,  0xAC01,  0x0915,  0x093F,  0x0E01,  0x0E33,
      0x0600, 0x4E2D,  0x3099,  0x00A9, 0xE0067, 0x0D4E, 0x111C2, 0x1F469, 0x1F91D, 0x0903,  0x1F1FA};
  std::mt19937 rng(5);
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) tavo_platform::utf8::append(s, pool[rng() % pool.size()]);
    ASSERT_EQ(ours(s), icu_clusters(s)) << s;
  }
}
