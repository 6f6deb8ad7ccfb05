#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// The fixed text forms of sizes, bit rates, durations and times that the window shows. Pure;
/// every function takes plain numbers, never fails and returns a new text. Numbers use ASCII
/// digits, no grouping and "." as the decimal point, whatever the process locale; rounding to
/// a number of decimals takes the nearest value, an exact tie going to the even digit.
namespace keel::gui::format {

/// Below 1024 "<n> B"; otherwise the size in KiB, MiB, GiB or TiB (never larger), with one
/// decimal below 100 and none from 100 on ("1.0 KiB", "100 MiB", "2048 TiB"). The unit is
/// chosen before rounding, so a value just below 1 MiB reads "1024 KiB".
std::string format_bytes(std::uint64_t n);

/// `format_bytes` of a size that arrives as a floating-point count (a JSON number, a rate
/// times a time): negative and non-finite values read as 0, values past the 64-bit range as
/// the largest count, fractions are dropped.
std::string format_size(double bytes);

/// A bit rate: "2.5 Gbit/s", "12 Mbit/s", "640 kbit/s", "12 bit/s". Negative and non-finite
/// values read as 0.
std::string format_bps(double bits_per_second);

/// "m:ss" below an hour, else "h:mm:ss" (hours unbounded); "-" for none, a negative or a
/// non-finite value. Seconds round to the nearest whole one, halves away from zero; values
/// beyond the 64-bit range saturate.
std::string format_duration(std::optional<double> seconds);

/// "YYYY-MM-DD hh:mm UTC" in the proleptic Gregorian calendar, also before 1970.
std::string format_utc(std::int64_t ms);

/// How long ago `then_ms` was at `now_ms`: "just now", "<n> min ago", "<n> h ago",
/// "<n> d ago" (below 30 days), else (and for times a second or more in the future) the full
/// `format_utc` of `then_ms`.
std::string format_age(std::int64_t now_ms, std::int64_t then_ms);

/// `format_age`, but where that falls back to the full time only the date ("YYYY-MM-DD").
std::string format_age_short(std::int64_t now_ms, std::int64_t then_ms);

/// The text and fill of the cache bar.
struct UsageText {
  /// "<used> of <limit>", both written by `format_bytes`.
  std::string text;
  /// used / limit, at most 1; 0 when the limit is 0.
  float fraction = 0.0f;
  friend bool operator==(const UsageText&, const UsageText&) = default;
};
UsageText format_usage(std::uint64_t used_bytes, std::uint64_t limit_bytes);

}  // namespace keel::gui::format
