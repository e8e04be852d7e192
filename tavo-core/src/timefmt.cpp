// Civil-date arithmetic after Howard Hinnant's days_from_civil / civil_from_days, with floor
// division throughout so dates before 1970 and out-of-range months come out right. The
// arithmetic runs in 128 bits: callers pass dates typed by users (the tool server), and no
// input may overflow.
#include "tavo_core/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace tavo_core::timefmt {

namespace {

using i128 = __int128;

constexpr i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr i128 floor_mod(i128 a, i128 b) {
  return a - floor_div(a, b) * b;
}

constexpr std::int64_t saturate(i128 v) {
  constexpr i128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v < lo ? lo : v > hi ? hi : v);
}

}  // namespace

std::int32_t local_offset() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  i128 y = year;
  if (month <= 2) y -= 1;  // the year is counted from March
  i128 era = floor_div(y, 400);
  i128 yoe = y - era * 400;                  // 0 to 399
  i128 mp = floor_mod(i128{month} + 9, 12);  // March = 0 ... February = 11
  i128 doy = (153 * mp + 2) / 5 + i128{day} - 1;
  i128 doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return saturate(146097 * era + doe - 719468);
}

CivilDate civil_from_days(std::int64_t days) {
  i128 z = i128{days} + 719468;
  i128 era = floor_div(z, 146097);
  i128 doe = z - era * 146097;                                       // 0 to 146096
  i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0 to 399
  i128 y = yoe + era * 400;
  i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // 0 to 365
  i128 mp = (5 * doy + 2) / 153;                       // 0 to 11
  auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (month <= 2) y += 1;
  return {static_cast<std::int64_t>(y), month, day};
}

std::string iso_with_offset(std::int64_t t, std::int32_t offset) {
  i128 s = i128{t} + offset;
  i128 days = floor_div(s, 86400);
  auto sod = static_cast<std::int64_t>(s - days * 86400);  // 0 to 86399
  CivilDate d = civil_from_days(static_cast<std::int64_t>(days));
  std::int64_t a = offset < 0 ? -std::int64_t{offset} : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", d.year, d.month, d.day, sod / 3600,
                     sod % 3600 / 60, sod % 60, offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

std::string iso_local(std::int64_t t) {
  return iso_with_offset(t, local_offset());
}

}  // namespace tavo_core::timefmt
