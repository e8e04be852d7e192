/*
 * Feeds short texts to headings::detect and checks the level, title and span it gives. The table
 * of numbering patterns goes through level_of, which reduces a detection result to one number,
 * with 0 for no heading. The last test calls headings::spans directly with ready-made headings to
 * check where each section ends.
 */
#include "tavo_core/extract/headings.hpp"

#include <gtest/gtest.h>

using namespace tavo_core::extract;

namespace {

// The level of a one-line text, or 0 when it is no heading.
int level_of(const std::string& line) {
  const auto spans = headings::detect(line + "\n");
  if (spans.empty()) return 0;
  EXPECT_EQ(spans[0].title, line.substr(line.find_first_not_of(' ')));
  return spans[0].level;
}

}  // namespace

TEST(Headings, NumberingPatterns) {
  // Dotted numbers take their level from the count of parts, so "4.5.6 Deep" is 3. A bare "3.14"
  // is no heading, yet "第3章" and "Section 2" need no title.
  const std::pair<const char*, int> cases[] = {
      {"第一章 总则", 1},
      {"第十二条 保密义务", 2},
      {"第3章", 1},
      {"第一", 0},
      {"第一章。", 0},
      {"第二百零三篇 外编", 1},
      {"第五款 附则", 2},
      {"第x章 无效", 0},
      {"一、背景", 1},
      {"一、", 0},
      {"三、结论", 1},
      {"1. Introduction", 1},
      {"1 简介", 1},
      {"2.3 Scope", 2},
      {"4.5.6 Deep", 3},
      {"1.2.3.4.5 Deep", 5},
      {"1.2.3.4 Four", 4},
      {"2024", 0},
      {"3.14", 0},
      {"1a test", 0},
      {"2024年度总结", 1},
      {"123456789 too long", 0},
      {"1、概述", 1},
      {"7 ", 0},
      {"1. 2024", 0},
      {"Chapter 7 Results", 1},
      {"Chapter seven", 0},
      {"Section 2", 2},
      {"Article IV Terms", 2},
      {"Section", 0},
      {"Plain sentence", 0},
      {"1. Ends with colon:", 0},
  };
  for (const auto& [line, level] : cases) EXPECT_EQ(level_of(line), level) << line;
}

TEST(Headings, LengthLimitsAndLeadingSpace) {
  // The prefix "1 " counts towards the limit: 2 + 38 is the longest line accepted.
  EXPECT_EQ(level_of("1 " + std::string(38, 'a')), 1) << "40 characters";
  EXPECT_EQ(level_of("1 " + std::string(39, 'a')), 0) << "41 characters";
  EXPECT_EQ(level_of("一"), 0);
  const std::string text = "intro\n   2.1 Scope  \nbody\n";
  const auto spans = headings::detect(text);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, text.find("2.1"));
  EXPECT_EQ(spans[0].title, "2.1 Scope");
  EXPECT_EQ(spans[0].end, text.size());
}

TEST(Headings, SpansNestByLevel) {
  std::vector<headings::Heading> found = {
      {0, 1, "a"}, {10, 2, "b"}, {20, 3, "c"}, {30, 2, "d"}, {40, 1, "e"}};
  // A span ends at the next heading of the same or a higher rank, or at the text size 50. So "b"
  // (level 2 at 10) runs past "c" (level 3) and ends at 30, where "d" starts.
  const auto s = headings::spans(found, 50);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].end, 40u);
  EXPECT_EQ(s[1].end, 30u);
  EXPECT_EQ(s[2].end, 30u);
  EXPECT_EQ(s[3].end, 40u);
  EXPECT_EQ(s[4].end, 50u);
}
