/*
 * Checks how free query text is split into a remaining text and filters for time, kind, source and
 * path prefix. Everything runs against a fixed local time, Wednesday 2025-03-12 15:00 at UTC+8, so
 * each expected range can be written as a civil date. The first tests pin the table of time words
 * and its calendar ranges, the next feed whole queries through parse_query, and the last call the
 * helpers take and strip_stopwords directly. Time ranges are pairs of Unix seconds in which the
 * end of one day is the start of the next.
 */
#include "tavo_core/search/query.hpp"

#include <gtest/gtest.h>

#include "tavo_core/timefmt.hpp"

namespace tavo_core::search::query {
namespace {

constexpr std::int32_t kOffset = 8 * 3600;  // UTC+8
constexpr std::int64_t kDay = 86400;

// Local midnight of a civil date at kOffset.
std::int64_t at(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t secs = 0) {
  // The offset is subtracted because local midnight comes earlier in UTC: 2025-03-12 00:00 at
  // UTC+8 is 2025-03-11 16:00 UTC.
  return timefmt::days_from_civil(y, m, d) * kDay - kOffset + secs;
}

// Wednesday 2025-03-12, 15:00 local.
const std::int64_t kNow = at(2025, 3, 12, 15 * 3600);
const std::int64_t kToday = at(2025, 3, 12);
// The Monday of the week that holds kNow; the week ranges below are counted from it in whole days.
const std::int64_t kMonday = at(2025, 3, 10);

TEST(TimeWords, TableOrderAndRanges) {
  const auto table = time_patterns();
  // Order is part of the behaviour, since a query uses up one table word. Longer words must
  // precede those they contain: if 上周 were tried before 上上周 or 上周一, it would match inside them,
  // give the wrong range and leave a stray character in the text.
  const std::vector<std::string_view> order = {
      "last month", "this month", "yesterday", "last week", "this week", "last year", "this year", "today",
      "上上周",     "上周一",     "上周二",    "上周三",    "上周四",    "上周五",    "上周六",    "上周日",
      "上周天",     "上星期",     "上礼拜",    "上个月",    "这个月",    "上周",      "本周",      "这周",
      "上月",       "本月",       "去年",      "今年",      "前天",      "昨天",      "今天"};
  // Fatal on purpose, because the loop below indexes the table by the length of the expected list.
  ASSERT_EQ(table.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(table[i].first, order[i]) << i;

  struct Case {
    std::string word;
    Range range;
  };
  // Weekdays count from last week's Monday, 3 March: 上周三 is kMonday - 5 days, the whole of 5
  // March. Both words for Sunday give 9 March, because the week starts on Monday.
  const std::vector<Case> cases = {
      {"last month", {at(2025, 2, 1), at(2025, 3, 1)}},
      {"this month", {at(2025, 3, 1), at(2025, 4, 1)}},
      {"yesterday", {kToday - kDay, kToday}},
      {"last week", {kMonday - 7 * kDay, kMonday}},
      {"this week", {kMonday, kMonday + 7 * kDay}},
      {"last year", {at(2024, 1, 1), at(2025, 1, 1)}},
      {"this year", {at(2025, 1, 1), at(2026, 1, 1)}},
      {"today", {kToday, kToday + kDay}},
      {"上上周", {kMonday - 14 * kDay, kMonday - 7 * kDay}},
      {"上周一", {kMonday - 7 * kDay, kMonday - 6 * kDay}},
      {"上周三", {kMonday - 5 * kDay, kMonday - 4 * kDay}},
      {"上周日", {kMonday - kDay, kMonday}},
      {"上周天", {kMonday - kDay, kMonday}},
      {"上礼拜", {kMonday - 7 * kDay, kMonday}},
      {"上个月", {at(2025, 2, 1), at(2025, 3, 1)}},
      {"本周", {kMonday, kMonday + 7 * kDay}},
      {"去年", {at(2024, 1, 1), at(2025, 1, 1)}},
      {"前天", {kToday - 2 * kDay, kToday - kDay}},
      {"今天", {kToday, kToday + kDay}},
  };
  for (const auto& c : cases) {
    const auto q = parse_query(c.word, kNow, kOffset);
    EXPECT_EQ(q.filters.time, c.range) << c.word;
    EXPECT_EQ(q.text, "") << c.word;
  }
}

TEST(TimeWords, MonthEdgesAndWeekEdges) {
  // From January the previous month lies in the previous year; from December, below, the end of
  // the month lies in the next.
  const Cal jan{at(2025, 1, 15), kOffset};
  EXPECT_EQ(last_month(jan), (Range{at(2024, 12, 1), at(2025, 1, 1)}));
  const Cal dec{at(2025, 12, 31, 23 * 3600), kOffset};
  EXPECT_EQ(this_month(dec), (Range{at(2025, 12, 1), at(2026, 1, 1)}));
  // Monday 00:30 and Sunday 23:59 local.
  EXPECT_EQ(parse_query("本周", at(2025, 3, 10, 1800), kOffset).filters.time,
            (Range{kMonday, kMonday + 7 * kDay}));
  EXPECT_EQ(parse_query("本周", at(2025, 3, 16, 86340), kOffset).filters.time,
            (Range{kMonday, kMonday + 7 * kDay}));
  // Before 1970 the day is floored.
  const auto q = parse_query("today", -1, 0);
  // One second before the epoch belongs to day -1. Division that truncates toward zero would give
  // day 0 and the range 0 to 86400.
  EXPECT_EQ(q.filters.time, (Range{-kDay, 0}));
}

TEST(ParseQuery, Table) {
  // Counted back from the end of today, so today is one of the three days: 10, 11 and 12 March.
  const Range last3{kToday + kDay - 3 * kDay, kToday + kDay};
  const Range yesterday{kToday - kDay, kToday};
  struct Case {
    std::string input;
    std::string text;
    std::optional<Range> time;
    std::vector<std::string> kinds;
    std::vector<std::string> sources;
    std::optional<std::string> prefix;
  };
  // Some rows fix choices that are easy to upset. Of 昨天 今天 only the first is used and the other
  // stays as text, while 最近7天 昨天 removes both and keeps yesterday. "blast 3 days" matches inside a
  // word, unlike "crossword". A number too large to parse stays in the text. Kinds for 表格 pdf come
  // out as pdf, xlsx, not in input order. Quoted phrases move behind the loose words with their
  // inner spaces collapsed, and empty quotes vanish.
  const std::vector<Case> cases = {
      {"上周一的报告", "报告", Range{kMonday - 7 * kDay, kMonday - 6 * kDay}, {}, {}, {}},
      {"昨天 今天", "今天", yesterday, {}, {}, {}},
      {"最近3天", "", last3, {}, {}, {}},
      {"近 3 天", "", last3, {}, {}, {}},
      {"Last 3 Days", "", last3, {}, {}, {}},
      {"past  3 days", "", last3, {}, {}, {}},
      {"last 3 day", "last 3 day", {}, {}, {}, {}},
      {"blast 3 days", "b", last3, {}, {}, {}},
      {"最近7天 昨天", "", yesterday, {}, {}, {}},
      {"最近12345678901234567890天", "最近12345678901234567890天", {}, {}, {}, {}},
      {"crossword notes", "crossword notes", {}, {}, {}, {}},
      {"Word 文档", "文档", {}, {"docx"}, {}, {}},
      {"pptx 幻灯片", "", {}, {"pptx"}, {}, {}},
      {"表格 pdf", "", {}, {"pdf", "xlsx"}, {}, {}},
      {"书签 书签", "", {}, {}, {"bookmark"}, {}},
      {"下载 下载", "下载", {}, {}, {}, "Downloads"},
      {"昨天晚上", "晚上", yesterday, {}, {}, {}},
      {"关于机器学习的", "机器学习", {}, {}, {}, {}},
      {"看过的", "", {}, {}, {}, {}},
      {"The theory", "theory", {}, {}, {}, {}},
      {"report \"machine learning\" pdf", "report \"machine learning\"", {}, {"pdf"}, {}, {}},
      {"“a  b” 「c」 x", "x \"a b\" \"c\"", {}, {}, {}, {}},
      {"open \"quote", "open \"quote", {}, {}, {}, {}},
      {"a \"\" b", "a b", {}, {}, {}, {}},
      {"   \t ", "", {}, {}, {}, {}},
      {"", "", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto q = parse_query(c.input, kNow, kOffset);
    EXPECT_EQ(q.text, c.text) << c.input;
    EXPECT_EQ(q.filters.time, c.time) << c.input;
    EXPECT_EQ(q.filters.kinds, c.kinds) << c.input;
    EXPECT_EQ(q.filters.sources, c.sources) << c.input;
    EXPECT_EQ(q.filters.path_prefix, c.prefix) << c.input;
    // Nothing typed in these queries may set tags or excluded kinds.
    EXPECT_TRUE(q.filters.tags.empty() && q.filters.exclude_kinds.empty());
  }
}

TEST(ParseQuery, LengthChangingLowerCaseKeepsTheRestIntact) {
  // U+0130 lower-cases to two characters and U+212A (Kelvin) to one byte: a full lower-cased copy
  // would shift every later offset.
  const auto q = parse_query("\u0130\u0130\u0130 \u212A last 2 days \u0130stanbul", kNow, kOffset);
  // Two days ending with today: 11 and 12 March.
  EXPECT_EQ(q.filters.time, (Range{kToday - kDay, kToday + kDay}));
  EXPECT_EQ(q.text, "\u0130\u0130\u0130 \u212A \u0130stanbul");
}

TEST(ParseQuery, HostileInputsNeverFault) {
  // The length 17 takes in the literal's closing NUL. The day counts probe 64-bit limits:
  // 106751991167300 days is 9223372036854720000 seconds, just under the maximum, while
  // 9223372036854775807 days fits as a count but not once multiplied by 86400.
  const std::vector<std::string> inputs = {std::string("\xff\xfe last 5 days \xc3", 17),
                                           std::string("\"\"\"\"\""),
                                           "“「\"",
                                           "最近",
                                           "最近 天",
                                           "近99999999999999999天",
                                           "past 9223372036854775807 days",
                                           "last 106751991167300 days",
                                           std::string(1, '\0'),
                                           std::string(10000, '"'),
                                           "\u0130" + std::string(3, '\x80') + "今天"};
  for (const auto& in : inputs) {
    const auto q = parse_query(in, kNow, kOffset);
    // The byte 0xFF cannot occur in valid UTF-8, so finding it would mean that broken input was
    // passed through.
    EXPECT_TRUE(q.text.find('\xff') == std::string::npos) << in;
  }
  const auto big = parse_query("past 9223372036854775807 days x", kNow, kOffset);
  ASSERT_TRUE(big.filters.time);
  // Only the end is pinned, at the close of today; the start is left open for such a count.
  EXPECT_EQ(big.filters.time->second, kToday + kDay);
  EXPECT_EQ(big.text, "x");
}

// A match is replaced by one space, hence the double space in the results. Latin words need a
// boundary, for which a hyphen or a Chinese character will do; Chinese words match anywhere.
TEST(Take, BoundariesAndCase) {
  EXPECT_EQ(take(" crossword ", "word"), std::nullopt);
  EXPECT_EQ(take(" word-x ", "word"), std::optional<std::string>("  -x "));
  EXPECT_EQ(take(" PDF文件 ", "pdf"), std::optional<std::string>("  文件 "));
  EXPECT_EQ(take("x昨天y", "昨天"), std::optional<std::string>("x y"));
  EXPECT_EQ(strip_stopwords("ABOUT"), std::nullopt);
  // Stop words come off both ends repeatedly: 的, then 关于, then the trailing 的. When nothing
  // remains the result is nullopt, not an empty string.
  EXPECT_EQ(strip_stopwords("的关于AI的"), std::optional<std::string>("AI"));
  EXPECT_EQ(strip_stopwords("之"), std::nullopt);
}

}  // namespace
}  // namespace tavo_core::search::query
