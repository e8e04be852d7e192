// Local time without a time-zone database: the machine's current UTC offset, civil dates, and
// ISO-8601 text. Every local conversion uses the offset in force *now*, also for instants in
// another daylight-saving period; callers (search day boundaries, the tool server's dates and
// time stamps) rely on that simple rule rather than on historical zone rules.
#pragma once

#include <cstdint>
#include <string>

namespace tavo_core::timefmt {

// Seconds east of UTC now (28800 for UTC+8, -18000 for UTC-5), daylight saving included; 0 when
// the C library cannot tell.
std::int32_t local_offset();

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar. Out-of-range months and days
// carry over (month 13 is January of the next year, 30 February 2024 is 1 March 2024). Results
// beyond the 64-bit range saturate. The Unix time of local midnight is days * 86400 -
// local_offset().
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
};

// The inverse of days_from_civil.
CivilDate civil_from_days(std::int64_t days);

// "YYYY-MM-DDTHH:MM:SS±HH:MM" for Unix seconds `t` shifted by `offset` seconds east of UTC. The
// year has at least four digits; the offset's own seconds are dropped.
std::string iso_with_offset(std::int64_t t, std::int32_t offset);

// iso_with_offset(t, local_offset()).
std::string iso_local(std::int64_t t);

}  // namespace tavo_core::timefmt
