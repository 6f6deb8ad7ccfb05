/*
 * Converts day numbers to calendar dates at compile time or run time, using integers only. Years
 * are counted from 1 March inside, which puts the leap day last.
 */
#pragma once

#include <cstdint>

namespace keel::gui::logging::detail {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

/// The proleptic Gregorian date of a day number counted from 1970-01-01 (H. Hinnant's
/// days-to-civil algorithm).
constexpr CivilDate civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first: z = -1 gives era -1 and
  // doe 146096, not era 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next calendar year: day 0 reaches here with y 1969 and m 1,
  // giving 1970.
  return {m <= 2 ? y + 1 : y, m, d};
}

static_assert(civil_from_days(0).year == 1970 && civil_from_days(0).month == 1);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);
static_assert(civil_from_days(19782).month == 2 && civil_from_days(19782).day == 29);

}  // namespace keel::gui::logging::detail
