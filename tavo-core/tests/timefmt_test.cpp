/*
 * Checks calendar arithmetic and ISO 8601 text: day counts from dates and back, timestamps printed
 * with a given offset, and timestamps printed in the local zone. The local-zone tests use a
 * fixture, because TZ is state of the whole process and must be put back afterwards. The other
 * tests pass dates and offsets explicitly, and several use day counts times 86400 to build the
 * timestamps they print.
 */
#include "tavo_core/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

using namespace tavo_core::timefmt;

namespace {

// Runs each test under a POSIX TZ rule (no zone database needed) and restores the old one.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the text, since a later setenv may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Call before reading any local time: tzset makes the C library take up the changed TZ.
  static void zone(const char* rule) {
    setenv("TZ", rule, 1);
    tzset();
  }

 private:
  // Empty means TZ was unset, which TearDown restores with unsetenv; a TZ set to empty text is
  // kept as a value.
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, OffsetAndIsoTextInFixedZones) {
  struct Case {
    const char* rule;
    std::int32_t offset;
    const char* epoch;
  };
  // POSIX rules count hours west of Greenwich as positive, so "CST-8" is 8 × 3600 = 28800 seconds
  // east and "EST5" is -18000.
  const Case cases[] = {
      {"CST-8", 28800, "1970-01-01T08:00:00+08:00"},
      {"EST5", -18000, "1969-12-31T19:00:00-05:00"},  // the day before: days are floored
      {"IST-5:30", 19800, "1970-01-01T05:30:00+05:30"},
      {"NST3:30", -12600, "1969-12-31T20:30:00-03:30"},
      {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    zone(c.rule);
    EXPECT_EQ(local_offset(), c.offset) << c.rule;
    EXPECT_EQ(iso_local(0), c.epoch) << c.rule;
  }
}

TEST_F(LocalZone, EveryInstantUsesTodaysOffset) {
  zone("CET-1CEST,M3.5.0,M10.5.0/3");  // Central European time, summer time from March to October
  std::int32_t now = local_offset();
  ASSERT_TRUE(now == 3600 || now == 7200) << now;
  const std::string suffix = now == 3600 ? "+01:00" : "+02:00";
  // One instant on each side of the clock change: looking up the offset per instant would give
  // them different suffixes and fail one of the two checks.
  const std::int64_t summer = days_from_civil(2023, 7, 1) * 86400 + 12 * 3600;
  const std::int64_t winter = days_from_civil(2023, 1, 15) * 86400 + 12 * 3600;
  EXPECT_TRUE(iso_local(summer).ends_with(suffix)) << iso_local(summer);
  EXPECT_TRUE(iso_local(winter).ends_with(suffix)) << iso_local(winter);
  EXPECT_EQ(iso_local(summer), iso_with_offset(summer, now));
}

TEST(DaysFromCivil, KnownDatesAndCarries) {
  struct Case {
    std::int64_t y, m, d, days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},       {2000, 3, 1, 11017},   {1969, 12, 31, -1},      {2024, 2, 29, 19782},
      {2000, 2, 29, 11016},  {1900, 3, 1, -25508},  {1, 1, 1, -719162},      {0, 3, 1, -719468},
      {-1, 12, 31, -719529}, {1600, 1, 1, -135140}, {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
  }
  // Out-of-range months and days carry over arithmetically.
  EXPECT_EQ(days_from_civil(2024, 13, 1), days_from_civil(2025, 1, 1));
  // 2024 is a leap year, so February 30 is one day past the 29th.
  EXPECT_EQ(days_from_civil(2024, 2, 30), days_from_civil(2024, 3, 1));
  EXPECT_EQ(days_from_civil(2024, 0, 1), days_from_civil(2023, 12, 1));
  EXPECT_EQ(days_from_civil(2024, -1, 1), days_from_civil(2023, 11, 1));
  EXPECT_EQ(days_from_civil(2024, 1, 0), days_from_civil(2023, 12, 31));
  // Day 0 of March is February 29, so day -1 is the 28th.
  EXPECT_EQ(days_from_civil(2024, 3, -1), days_from_civil(2024, 2, 28));
}

TEST(DaysFromCivil, ExtremeArgumentsSaturateInsteadOfOverflowing) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(days_from_civil(max, 12, 31), max);
  EXPECT_EQ(days_from_civil(min, 1, 1), min);
  EXPECT_EQ(days_from_civil(2024, 1, max), max);
  // max is 7 modulo 12, and a month above 2 never moves the year: July.
  EXPECT_EQ(days_from_civil(2024, max, 1), days_from_civil(2024, 7, 1));
}

TEST(CivilFromDays, InvertsDaysFromCivil) {
  for (std::int64_t d = -1'000'000; d <= 1'000'000; ++d) {
    CivilDate c = civil_from_days(d);
    // The round trip alone would not catch a month 13 or a day 0, because days_from_civil carries
    // them to a valid day.
    ASSERT_TRUE(c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31) << d;
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d) << d;
  }
  CivilDate leap = civil_from_days(days_from_civil(2000, 2, 29));
  EXPECT_EQ(leap.year, 2000);
  EXPECT_EQ(leap.month, 2u);
  EXPECT_EQ(leap.day, 29u);
}

TEST(IsoWithOffset, Formatting) {
  // 23:59:59 at +08:00, less 28800 seconds to give UTC; one second more must roll over to March 1.
  const std::int64_t leap_end = days_from_civil(2000, 2, 29) * 86400 + 86399 - 28800;
  EXPECT_EQ(iso_with_offset(leap_end, 28800), "2000-02-29T23:59:59+08:00");
  EXPECT_EQ(iso_with_offset(leap_end + 1, 28800), "2000-03-01T00:00:00+08:00");
  EXPECT_EQ(iso_with_offset(-1, 0), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(iso_with_offset(-86400, 0), "1969-12-31T00:00:00+00:00");
  // 3723 seconds are 1 h 2 min 3 s; the year is padded to four digits.
  EXPECT_EQ(iso_with_offset(days_from_civil(33, 5, 6) * 86400 + 3723, 0), "0033-05-06T01:02:03+00:00");
  EXPECT_EQ(iso_with_offset(days_from_civil(12345, 1, 2) * 86400, 0), "12345-01-02T00:00:00+00:00");
  EXPECT_EQ(iso_with_offset(0, 3661), "1970-01-01T01:01:01+01:01");  // offset seconds dropped
  // The sign follows the offset even when its hours and minutes are both zero.
  EXPECT_EQ(iso_with_offset(0, -1), "1969-12-31T23:59:59-00:00");
  EXPECT_EQ(iso_with_offset(0, -50400), "1969-12-31T10:00:00-14:00");
  // The extremes of the range print without overflowing.
  EXPECT_EQ(iso_with_offset(std::numeric_limits<std::int64_t>::max(), 50400),
            "292277026596-12-05T05:30:07+14:00");
  EXPECT_EQ(iso_with_offset(std::numeric_limits<std::int64_t>::min(), -50400),
            "-292277022657-01-26T18:29:52-14:00");
}

}  // namespace
