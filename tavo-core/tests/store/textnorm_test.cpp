#include "tavo_core/store/textnorm.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tavo_core::store::textnorm;

namespace {

// The tables write a space as "·" so that runs of spaces stay readable.
std::string dots(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "\xC2\xB7") == 0) {
      out += ' ';
      i += 2;
    } else {
      out += s[i++];
    }
  }
  return out;
}

TEST(Squash, KeepsLowerCasedLettersAndDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"Annual_Report-2024.PDF", "annualreport2024pdf"},
      {"会议·纪要（终版）.docx", "会议纪要终版docx"},
      {"Straße·Ⅻ·½", "straßeⅻ½"},        // Nl and No kept, Ⅻ lower-cased
      {"ＡＢＣ１２３", "ａｂｃ１２３"},  // full-width stays full-width
      {"Budget·2.0·final", "budget20final"},
      {"", ""},
      {"---.__", ""},
      {"日本語「です」。", "日本語です"},
      {"ΟΔΟΣ", "οδοσ"},                         // sigma never takes its final form
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // U+0130 maps to two characters
      {"e\xCC\x81t\xC3\xA9", "et\xC3\xA9"},     // a bare combining accent is dropped
      {"हिन्दी", "हिनदी"},                       // vowel signs are Other_Alphabetic, virama is not
      {"٣٤ Ⅷ ①", "٣٤ⅷ①"},                       // Nd, Nl (lower-cased), No
      {"emoji😀✓ok", "emojiok"},
      {"a\xFF"
       "b",
       "ab"},  // ill-formed bytes are U+FFFD, a symbol
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(squash(dots(in)), out) << in;
  }
}

TEST(CjkBigrams, CutsRunsIntoOverlappingPairs) {
  const std::pair<std::string, std::string> cases[] = {
      {"合", "·合·"},
      {"合同", "·合同··"},
      {"付款合同", "·付款·款合·合同··"},
      {"日本語です", "·日本·本語·語で·です··"},
      {"한국어", "·한국·국어··"},
      {"abc合同def", "abc·合同··def"},
      {"Report·合同.pdf", "Report··合同··.pdf"},
      {"会议。纪要", "·会议··。·纪要··"},
      {"plain·text", "plain·text"},
      {"合同A", "·合同··A"},
      {"", ""},
      {"\xF0\xA0\x80\x80\xF0\xAA\x9C\x80", "·\xF0\xA0\x80\x80\xF0\xAA\x9C\x80··"},  // U+20000 U+2A700
      {"コーヒー", "·コー·ーヒ·ヒー··"},                                            // U+30FC stays in the run
      {"合，同　的", "·合·，·同·　·的·"},                           // U+FF0C and U+3000 end runs
      {"ｶﾀｶﾅ漢字", "ｶﾀｶﾅ·漢字··"},                                  // half-width katakana is not CJK
      {"ㄅㄆ\xE1\x84\x80ㄱ", "ㄅㄆ\xE1\x84\x80ㄱ"},                 // Bopomofo and Jamo are not CJK
      {"\xEF\xA4\x80\xE3\x90\x80", "·\xEF\xA4\x80\xE3\x90\x80··"},  // U+F900 and U+3400 are
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(cjk_bigrams(dots(in)), dots(out)) << in;
  }
}

TEST(CjkBigrams, NonCjkTextIsCopiedByteForByte) {
  const std::string texts[] = {
      "Hello, World!  Tabs\tand\nnewlines",
      "Ünïcödé ÀÉÎ — “quotes” ＡＢＣ 。，",
      "emoji 😀 and \xEF\xBF\xBD replacement",
  };
  for (const auto& t : texts) EXPECT_EQ(cjk_bigrams(t), t);
  // An ill-formed sequence comes out as U+FFFD, so the result is always valid UTF-8.
  EXPECT_EQ(cjk_bigrams("a\xFF合"), "a\xEF\xBF\xBD 合 ");
}

TEST(CharacterClasses, BoundariesOfTheCjkRanges) {
  const std::pair<char32_t, bool> cases[] = {
      {0x303F, false}, {0x3040, true},  {0x30FF, true},  {0x3100, false},  {0x33FF, false},
      {0x3400, true},  {0x4DBF, true},  {0x4DC0, false}, {0x4E00, true},   {0x9FFF, true},
      {0xA000, false}, {0xABFF, false}, {0xAC00, true},  {0xD7AF, true},   {0xD7B0, false},
      {0xF8FF, false}, {0xF900, true},  {0xFAFF, true},  {0xFB00, false},  {0x1FFFF, false},
      {0x20000, true}, {0x2B740, true}, {0x3134F, true}, {0x31350, false}, {0x31F0, false},
  };
  for (auto [c, cjk] : cases) EXPECT_EQ(is_cjk(c), cjk) << std::hex << static_cast<unsigned>(c);
}

TEST(CharacterClasses, LettersAndDigits) {
  for (char32_t c : {U'a', U'Z', U'0', U'9', U'é', U'ß', U'合', U'ｶ', U'Ⅻ', U'½', U'٣', U'\u093F'}) {
    EXPECT_TRUE(is_letter_or_digit(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'_', U'-', U'.', U'。', U'，', U'\u0301', U'\u094D', U'😀', U'\uFFFD'}) {
    EXPECT_FALSE(is_letter_or_digit(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
