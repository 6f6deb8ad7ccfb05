/*
 * Pins the exact text the formatting functions give, mainly through tables of input and expected
 * output. The rows sit on the borders: where a unit or a wording changes, where rounding ties, and
 * where input is negative, not finite or too large.
 */
#include "keel/gui/format/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace format = keel::gui::format;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Unit and number of decimals are fixed before rounding. 102399 / 1024 is 99.999, below 100, so it
// keeps one decimal and reads `100.0 KiB`, while 102400 reads `100 KiB`; 1048575 stays `1024 KiB`
// instead of becoming `1.0 MiB`. TiB is the largest unit, so 2^51 bytes read `2048 TiB`.
TEST(FormatBytes, Table) {
  const struct {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25: the tie goes to the even digit
      {1536, "1.5 KiB"},
      {1792, "1.8 KiB"},  // 1.75: tie, even digit upwards
      {102'399, "100.0 KiB"},
      {102'400, "100 KiB"},
      {102'912, "100 KiB"},  // 100.5: tie without decimals
      {103'936, "102 KiB"},  // 101.5
      {1'048'575, "1024 KiB"},
      {1'048'576, "1.0 MiB"},
      {104'752'742, "99.9 MiB"},
      {104'857'600, "100 MiB"},
      {1'073'741'824, "1.0 GiB"},
      {1023ull << 30, "1023 GiB"},
      {1ull << 40, "1.0 TiB"},
      {1ull << 51, "2048 TiB"},
      {kU64Max, "16777216 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::format_bytes(c.n), c.want) << c.n;
}

// Fractions of a byte are cut, not rounded: 1023.9 reads `1023 B`. Finite values from 2^64 up take
// the text of the largest 64-bit count, whereas infinity reads as zero.
TEST(FormatSize, NonFiniteAndNegativeReadAsZeroAndHugeSaturates) {
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {kNaN, "0 B"},
      {kInf, "0 B"},
      {-kInf, "0 B"},
      {-1, "0 B"},
      {-0.0, "0 B"},
      {1023.9, "1023 B"},
      {1536, "1.5 KiB"},
      {1.8446744073709552e19, "16777216 TiB"},  // 2^64: past the range
      {1e300, "16777216 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::format_size(c.x), c.want) << c.x;
}

// Units step by 1000 here, and a decimal appears only in Gbit/s: 2500 is 2.5 kbit/s, a tie that
// goes to the even `2 kbit/s`, while 1.25e9 gives `1.2 Gbit/s`.
TEST(FormatBps, Table) {
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {-5, "0 bit/s"},
      {-0.0, "0 bit/s"},
      {kNaN, "0 bit/s"},
      {-kInf, "0 bit/s"},
      {0, "0 bit/s"},
      {0.5, "0 bit/s"},
      {1.5, "2 bit/s"},
      {999.4, "999 bit/s"},
      {999.6, "1000 bit/s"},
      {1000, "1 kbit/s"},
      {2500, "2 kbit/s"},
      {999'999, "1000 kbit/s"},
      {1'000'000, "1 Mbit/s"},
      {999'999'999, "1000 Mbit/s"},
      {1e9, "1.0 Gbit/s"},
      {1.25e9, "1.2 Gbit/s"},
      {2.54e9, "2.5 Gbit/s"},
      // Not a rate any link reaches: shown as nothing, like NaN.
      {kInf, "0 bit/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::format_bps(c.x), c.want) << c.x;

  const std::string huge = format::format_bps(std::numeric_limits<double>::max());
  // The largest double is about 1.8e308; divided by 1e9 that leaves 1.8e299, which has 300 digits
  // before the point. No larger unit takes over.
  EXPECT_EQ(huge.size(), 300 + std::string(".0 Gbit/s").size());  // 300 integer digits
  EXPECT_TRUE(huge.starts_with("1797693134862315")) << huge;
  EXPECT_TRUE(huge.ends_with(".0 Gbit/s")) << huge;
}

// The sign is checked before rounding, so -0.4 reads `-` while -0.0 counts as zero. Halves go up,
// unlike in the size rows: 0.5 gives `0:01`, and 3599.5 carries into `1:00:00`.
TEST(FormatDuration, Table) {
  const struct {
    std::optional<double> s;
    const char* want;
  } cases[] = {
      {std::nullopt, "-"},
      {-1, "-"},
      {-0.4, "-"},
      {kNaN, "-"},
      {kInf, "-"},
      {-kInf, "-"},
      {-0.0, "0:00"},
      {0, "0:00"},
      {0.4, "0:00"},
      {0.5, "0:01"},
      {307, "5:07"},
      {59.5, "1:00"},
      {3599.4, "59:59"},
      {3599.5, "1:00:00"},
      {100'000, "27:46:40"},
      // Saturates at the largest unsigned 64-bit count of seconds.
      {1e300, "5124095576030431:00:15"},
      {std::numeric_limits<double>::max(), "5124095576030431:00:15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format::format_duration(c.s), c.want) << (c.s ? std::to_string(*c.s) : "none");
  }
}

// Minutes are floored, not cut toward zero, so -1 ms falls in the last minute of 1969. Years are
// padded to four characters with the sign included, hence `-001`, and longer years are written in
// full.
TEST(FormatUtc, Table) {
  const struct {
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01 00:00 UTC"},
      {59'999, "1970-01-01 00:00 UTC"},
      {60'000, "1970-01-01 00:01 UTC"},
      {-1, "1969-12-31 23:59 UTC"},
      {951'827'640'000, "2000-02-29 12:34 UTC"},
      {1'700'000'000'000, "2023-11-14 22:13 UTC"},
      {253'402'300'799'999, "9999-12-31 23:59 UTC"},
      {-62'135'596'800'000, "0001-01-01 00:00 UTC"},
      {-62'167'219'200'000, "0000-01-01 00:00 UTC"},
      {-62'167'219'200'001, "-001-12-31 23:59 UTC"},
      {kI64Max, "292278994-08-17 07:12 UTC"},
      {kI64Min, "-292275055-05-16 16:47 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::format_utc(c.ms), c.want) << c.ms;
}

// A time up to 999 ms ahead still reads `just now`; from one second ahead, and from 30 days
// (2592000000 ms) back, the full time is shown.
TEST(FormatAge, Table) {
  const std::int64_t now = 1'700'000'000'000;
  const struct {
    std::int64_t age;
    const char* want;
  } cases[] = {
      {-999, "just now"},
      {-1000, "2023-11-14 22:13 UTC"},
      {-86'400'000, "2023-11-15 22:13 UTC"},
      {0, "just now"},
      {59'999, "just now"},
      {60'000, "1 min ago"},
      {3'599'999, "59 min ago"},
      {3'600'000, "1 h ago"},
      {86'399'999, "23 h ago"},
      {86'400'000, "1 d ago"},
      {2'591'999'999, "29 d ago"},
      {2'592'000'000, "2023-10-15 22:13 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::format_age(now, now - c.age), c.want) << c.age;

  // The difference saturates instead of wrapping.
  EXPECT_EQ(format::format_age(kI64Max, kI64Min), "-292275055-05-16 16:47 UTC");
  // Wrapped 64-bit arithmetic would turn this difference into 1 ms, and the one above into -1 ms,
  // and both would read `just now`.
  EXPECT_EQ(format::format_age(kI64Min, kI64Max), "292278994-08-17 07:12 UTC");
}

TEST(FormatAgeShort, DateOnlyWhereTheLongFormIsAFullTime) {
  const std::int64_t now = 1'773'273'600'000;  // 2026-03-12 00:00 UTC
  const std::int64_t day = 86'400'000;
  EXPECT_EQ(format::format_age_short(now, now - 40 * day), "2026-01-31");
  EXPECT_EQ(format::format_age_short(now, now + 1000), "2026-03-12");
  EXPECT_EQ(format::format_age_short(now, now - 5 * 60'000), "5 min ago");
  EXPECT_EQ(format::format_age_short(now, now - 3 * day), "3 d ago");
  EXPECT_EQ(format::format_age_short(now, now), "just now");
}

// The text keeps the true amounts, but the fraction is capped at 1 and is 0 for a total of 0,
// where the division has no value.
TEST(FormatUsage, TextAndFraction) {
  EXPECT_EQ(format::format_usage(0, 0), (format::UsageText{"0 B of 0 B", 0.0f}));
  EXPECT_EQ(format::format_usage(512, 1024), (format::UsageText{"512 B of 1.0 KiB", 0.5f}));
  EXPECT_EQ(format::format_usage(2048, 1024), (format::UsageText{"2.0 KiB of 1.0 KiB", 1.0f}));
  EXPECT_EQ(format::format_usage(kU64Max, 1).fraction, 1.0f);
  EXPECT_EQ(format::format_usage(5, 0).fraction, 0.0f);
}

}  // namespace
