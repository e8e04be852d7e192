#include "tavo_platform/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace utf8 = tavo_platform::utf8;
using std::string_view;

// Decoding: each well-formed sequence gives its code point, each maximal ill-formed subpart
// one U+FFFD, and the walk advances by exactly that many bytes.
TEST(Utf8Walk, CodePointsAndReplacementUnits) {
  struct Case {
    string_view in;
    std::vector<char32_t> code_points;
    std::vector<int> lengths;  // sequence_length at each step
  };
  const Case cases[] = {
      {"a\x7f", {U'a', 0x7F}, {1, 1}},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", {0xE9, 0x4E2D, 0x1F600}, {2, 3, 4}},
      {"\xf4\x8f\xbf\xbf\xef\xbf\xbd", {0x10FFFF, 0xFFFD}, {4, 3}},
      {"a\xf0\x9f\x98"
       "b",
       {U'a', 0xFFFD, U'b'},
       {1, -3, 1}},                                              // truncated: one unit
      {"\xc0\xaf", {0xFFFD, 0xFFFD}, {-1, -1}},                  // overlong lead
      {"\xe0\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}, {-1, -1, -1}},  // overlong second byte
      {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, {-1, -1, -1}},  // surrogate
      {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, {-1, -1, -1, -1}},
      {"\x80\xe4\xb8", {0xFFFD, 0xFFFD}, {-1, -2}},  // stray continuation, then a cut-off end
  };
  for (const Case& c : cases) {
    std::vector<char32_t> got;
    std::vector<int> lengths;
    for (std::size_t i = 0; i < c.in.size();) {
      lengths.push_back(utf8::sequence_length(c.in, i));
      const std::size_t before = i;
      got.push_back(utf8::next_code_point(c.in, i));
      EXPECT_EQ(static_cast<int>(i - before), std::abs(lengths.back())) << c.in;
    }
    EXPECT_EQ(got, c.code_points) << c.in;
    EXPECT_EQ(lengths, c.lengths) << c.in;
  }
}

// Encoding round-trips every width; values that are not scalar values come out as U+FFFD so
// the output stays well-formed.
TEST(Utf8Walk, AppendEncodesScalarsAndReplacesTheRest) {
  struct Case {
    char32_t c;
    string_view bytes;
  };
  const Case cases[] = {
      {0x00, string_view("\0", 1)},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string out;
    utf8::append(out, c.c);
    EXPECT_EQ(out, c.bytes) << static_cast<unsigned>(c.c);
    EXPECT_TRUE(utf8::is_valid(out));
  }
}

// The validity check skips ASCII a word at a time: a bad byte after, inside or at the end of
// such a run must still be found.
TEST(Utf8Walk, ValidityPastAsciiRuns) {
  EXPECT_TRUE(
      utf8::is_valid("0123456789abcdef\xe4\xb8\xad"
                     "0123456"));
  EXPECT_FALSE(utf8::is_valid("0123456789abcdef\xff"));
  EXPECT_FALSE(
      utf8::is_valid("01234567\x80"
                     "89abcdef"));
  EXPECT_FALSE(utf8::is_valid("0123456789abcde\xe4\xb8"));
  EXPECT_EQ(utf8::to_lossy("0123456789\xed\xa0\x80xyz"), "0123456789\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdxyz");
}
