#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>

/// Number parsing and conversions with one set of rules for the whole program.
///
/// Text: no white space anywhere, no empty text. Unsigned integers accept one leading "+";
/// signed integers "+" or "-". Floats accept an optional sign, then "inf", "infinity" or "nan"
/// (any ASCII case), or decimal digits with an optional "." (".5" and "5." both read) and an
/// optional exponent ("e" or "E", optional sign, at least one digit). Float texts beyond the
/// range read as an infinity, tiny ones as zero, like the decimal value rounded to nearest.
///
/// Conversions from double never cast a non-finite or out-of-range value.
namespace keel::core::num {

/// strtod in the C locale: "." is the decimal point whatever the process locale says. No
/// checks; for text a reader has already found to be a number.
double strtod_c(const std::string& s);

enum class IntParseError {
  Empty,         ///< "cannot parse integer from empty string"
  InvalidDigit,  ///< "invalid digit found in string"
  PosOverflow,   ///< "number too large to fit in target type"
  NegOverflow,   ///< "number too small to fit in target type"
};
std::string_view text(IntParseError e);

enum class FloatParseError {
  Empty,    ///< "cannot parse float from empty string"
  Invalid,  ///< "invalid float literal"
};
std::string_view text(FloatParseError e);

namespace detail {
constexpr double pow2(int n) {
  double r = 1.0;
  for (int i = 0; i < n; ++i) r *= 2.0;
  return r;
}
tl::expected<std::uint64_t, IntParseError> parse_u64_limited(std::string_view s, std::uint64_t max);
tl::expected<std::int64_t, IntParseError> parse_i64_limited(std::string_view s, std::int64_t min,
                                                            std::int64_t max);
}  // namespace detail

/// Parses an integer of type T (any standard integer type except bool).
template <std::integral T>
requires(!std::same_as<T, bool>) tl::expected<T, IntParseError> parse_int(std::string_view s) {
  if constexpr (std::is_unsigned_v<T>) {
    return detail::parse_u64_limited(s, std::numeric_limits<T>::max()).map([](std::uint64_t v) {
      return static_cast<T>(v);
    });
  } else {
    return detail::parse_i64_limited(s, std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max())
        .map([](std::int64_t v) { return static_cast<T>(v); });
  }
}

inline tl::expected<std::uint16_t, IntParseError> parse_u16(std::string_view s) {
  return parse_int<std::uint16_t>(s);
}
inline tl::expected<std::uint32_t, IntParseError> parse_u32(std::string_view s) {
  return parse_int<std::uint32_t>(s);
}
inline tl::expected<std::uint64_t, IntParseError> parse_u64(std::string_view s) {
  return parse_int<std::uint64_t>(s);
}
inline tl::expected<std::int32_t, IntParseError> parse_i32(std::string_view s) {
  return parse_int<std::int32_t>(s);
}
inline tl::expected<std::int64_t, IntParseError> parse_i64(std::string_view s) {
  return parse_int<std::int64_t>(s);
}

/// Parses a 64-bit float (rules above). Correctly rounded.
tl::expected<double, FloatParseError> parse_f64(std::string_view s);
/// Parses a 32-bit float, rounded once, directly to float.
tl::expected<float, FloatParseError> parse_f32(std::string_view s);

/// Whether a text is exactly a float of the rules above (no conversion).
bool is_float_literal(std::string_view s);

// ---------------------------------------------------------------------------------------------
// double -> integer

/// Truncates toward zero; NaN gives 0; values below or above T's range (infinities included)
/// give T's minimum or maximum.
template <std::integral T>
requires(!std::same_as<T, bool>) inline T saturating_from_f64(double d) noexcept {
  if (std::isnan(d)) return 0;
  // 2^digits is exact as a double for every integer type; compare against it, not against
  // max() (which rounds up for 64-bit types).
  constexpr double upper = detail::pow2(std::numeric_limits<T>::digits);
  if (d >= upper) return std::numeric_limits<T>::max();
  if constexpr (std::is_unsigned_v<T>) {
    if (d < 0.0) return 0;
  } else {
    constexpr double lower = -detail::pow2(std::numeric_limits<T>::digits);
    if (d <= lower) return std::numeric_limits<T>::min();
  }
  return static_cast<T>(d);
}

/// Truncates toward zero (the fraction is dropped, so 2.9 gives 2 and -0.5 gives 0); nullopt
/// when `d` is not finite or the truncated value lies outside T's range.
template <std::integral T>
requires(!std::same_as<T, bool>) inline std::optional<T> checked_from_f64(double d) noexcept {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  constexpr double upper = detail::pow2(std::numeric_limits<T>::digits);
  if (t >= upper) return std::nullopt;
  if constexpr (std::is_unsigned_v<T>) {
    if (t < 0.0) return std::nullopt;
  } else {
    constexpr double lower = -detail::pow2(std::numeric_limits<T>::digits);
    if (t < lower) return std::nullopt;
  }
  return static_cast<T>(t);
}

/// Like checked_from_f64, but also nullopt when `d` has a fraction (only whole values pass).
template <std::integral T>
requires(!std::same_as<T, bool>) inline std::optional<T> exact_from_f64(double d) noexcept {
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return checked_from_f64<T>(d);
}

inline std::int64_t saturating_f64_to_i64(double d) noexcept {
  return saturating_from_f64<std::int64_t>(d);
}
inline std::uint64_t saturating_f64_to_u64(double d) noexcept {
  return saturating_from_f64<std::uint64_t>(d);
}
inline std::uint32_t saturating_f64_to_u32(double d) noexcept {
  return saturating_from_f64<std::uint32_t>(d);
}
inline std::int32_t saturating_f64_to_i32(double d) noexcept {
  return saturating_from_f64<std::int32_t>(d);
}
inline std::uint16_t saturating_f64_to_u16(double d) noexcept {
  return saturating_from_f64<std::uint16_t>(d);
}
inline std::uint8_t saturating_f64_to_u8(double d) noexcept {
  return saturating_from_f64<std::uint8_t>(d);
}
inline std::optional<std::int64_t> checked_f64_to_i64(double d) noexcept {
  return checked_from_f64<std::int64_t>(d);
}
inline std::optional<std::uint64_t> checked_f64_to_u64(double d) noexcept {
  return checked_from_f64<std::uint64_t>(d);
}
inline std::optional<std::uint32_t> checked_f64_to_u32(double d) noexcept {
  return checked_from_f64<std::uint32_t>(d);
}
inline std::optional<std::int32_t> checked_f64_to_i32(double d) noexcept {
  return checked_from_f64<std::int32_t>(d);
}

// ---------------------------------------------------------------------------------------------
// Checked integer arithmetic: nullopt on overflow.

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) noexcept {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
/// a + b clamped to T's range.
template <std::integral T>
constexpr T saturating_add(T a, T b) noexcept {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}
/// a - b clamped to T's range.
template <std::integral T>
constexpr T saturating_sub(T a, T b) noexcept {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return 0;
  }
}
/// a * b clamped to T's range.
template <std::integral T>
constexpr T saturating_mul(T a, T b) noexcept {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

}  // namespace keel::core::num
