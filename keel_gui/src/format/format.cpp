#include "keel/gui/format/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "keel/core/num.hpp"

namespace keel::gui::format {

namespace {

// to_chars rounds the exact binary value (ties to even) and ignores the locale; no value is
// ever cast to an integer on the way, so infinities and huge values stay well defined.
std::string fixed(double x, int decimals) {
  // The longest fixed form of a finite double has 309 integer digits.
  std::array<char, 400> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return "?";
  return std::string(buf.data(), end);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date. Every step stays far inside 64 bits for
// any day a 64-bit millisecond count can name.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

struct UtcParts {
  Civil date;
  std::int64_t second_of_day;
};

UtcParts utc_parts(std::int64_t ms) {
  const std::int64_t seconds = floor_div(ms, 1000);
  const std::int64_t day = floor_div(seconds, 86'400);
  return {civil_from_days(day), seconds - day * 86'400};
}

void put2(std::string& out, std::int64_t v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The window writes these for every title on each rebuild, so by hand rather than through
// fmt's format-string parser; years outside 0..9999 are rare enough for fmt.
void put_date(std::string& out, const Civil& d) {
  if (d.year >= 0 && d.year <= 9999) {
    put2(out, d.year / 100);
    put2(out, d.year % 100);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", d.year);
  }
  out.push_back('-');
  put2(out, d.month);
  out.push_back('-');
  put2(out, d.day);
}

std::string date_text(const Civil& d) {
  std::string out;
  out.reserve(10);
  put_date(out, d);
  return out;
}

// The relative forms of an age, or nothing where the full time is shown instead.
std::optional<std::string> relative_age(std::int64_t now_ms, std::int64_t then_ms) {
  const std::int64_t age = core::num::saturating_sub(now_ms, then_ms);
  if (age <= -1000) return std::nullopt;
  if (age <= 59'999) return "just now";
  const std::int64_t secs = age / 1000;
  if (age <= 3'599'999) return std::to_string(secs / 60) + " min ago";
  if (age <= 86'399'999) return std::to_string(secs / 3600) + " h ago";
  if (age <= 2'591'999'999) return std::to_string(secs / 86'400) + " d ago";
  return std::nullopt;
}

}  // namespace

std::string format_bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double x = static_cast<double>(n) / 1024.0;
  std::size_t unit = 0;
  while (x >= 1024.0 && unit + 1 < kUnits.size()) {
    x /= 1024.0;
    ++unit;
  }
  return fixed(x, x < 100.0 ? 1 : 0) + " " + std::string(kUnits[unit]);
}

std::string format_size(double bytes) {
  if (!std::isfinite(bytes) || !(bytes > 0.0)) return format_bytes(0);
  return format_bytes(core::num::saturating_f64_to_u64(bytes));
}

std::string format_bps(double x) {
  // Also catches NaN and -0.0 (which would otherwise print as "-0").
  if (!std::isfinite(x) || !(x > 0.0)) x = 0.0;
  if (x >= 1e9) return fixed(x / 1e9, 1) + " Gbit/s";
  if (x >= 1e6) return fixed(x / 1e6, 0) + " Mbit/s";
  if (x >= 1e3) return fixed(x / 1e3, 0) + " kbit/s";
  return fixed(x, 0) + " bit/s";
}

std::string format_duration(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0) return "-";
  const std::uint64_t s = core::num::saturating_f64_to_u64(std::round(*seconds));
  const std::uint64_t h = s / 3600;
  const std::uint64_t m = (s / 60) % 60;
  const std::uint64_t r = s % 60;
  if (s < 3600) return fmt::format("{}:{:02}", m, r);
  return fmt::format("{}:{:02}:{:02}", h, m, r);
}

std::string format_utc(std::int64_t ms) {
  const UtcParts p = utc_parts(ms);
  std::string out;
  out.reserve(20);
  put_date(out, p.date);
  out.push_back(' ');
  put2(out, p.second_of_day / 3600);
  out.push_back(':');
  put2(out, (p.second_of_day / 60) % 60);
  out.append(" UTC");
  return out;
}

std::string format_age(std::int64_t now_ms, std::int64_t then_ms) {
  if (auto relative = relative_age(now_ms, then_ms)) return std::move(*relative);
  return format_utc(then_ms);
}

std::string format_age_short(std::int64_t now_ms, std::int64_t then_ms) {
  // Exactly where the long form ends in " UTC": the date alone.
  if (auto relative = relative_age(now_ms, then_ms)) return std::move(*relative);
  return date_text(utc_parts(then_ms).date);
}

UsageText format_usage(std::uint64_t used_bytes, std::uint64_t limit_bytes) {
  UsageText out;
  out.text = format_bytes(used_bytes) + " of " + format_bytes(limit_bytes);
  if (limit_bytes != 0) {
    const double f = static_cast<double>(used_bytes) / static_cast<double>(limit_bytes);
    out.fraction = static_cast<float>(std::min(f, 1.0));
  }
  return out;
}

}  // namespace keel::gui::format
