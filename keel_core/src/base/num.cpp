/*
 * Turns text into integers and floats, reporting bad input as an error value that the text
 * overloads put into words. The integer parsers take off the sign, then share one digit loop that
 * builds an unsigned magnitude and checks it against the limit for that sign. The float parsers
 * check the grammar first and hand only plain decimals to the C library, so spaces, hex floats and
 * trailing characters are refused.
 */
#include "keel/core/num.hpp"

#include <locale.h>
#include <stdlib.h>

#include <string>

#include "keel/core/ascii.hpp"

namespace keel::core::num {

std::string_view text(IntParseError e) {
  switch (e) {
    case IntParseError::Empty:
      return "cannot parse integer from empty string";
    case IntParseError::InvalidDigit:
      return "invalid digit found in string";
    case IntParseError::PosOverflow:
      return "number too large to fit in target type";
    case IntParseError::NegOverflow:
      return "number too small to fit in target type";
  }
  // Reached only when e holds no named enumerator. With no default case above, a compiler can
  // still warn about an enumerator left out.
  return "invalid digit found in string";
}

std::string_view text(FloatParseError e) {
  switch (e) {
    case FloatParseError::Empty:
      return "cannot parse float from empty string";
    case FloatParseError::Invalid:
      return "invalid float literal";
  }
  return "invalid float literal";
}

double strtod_c(const std::string& s) {
  // Created once, on first use, and kept. The "C" locale fixes the dot as decimal point, so "1.5"
  // is not cut to 1 when the process runs under a locale that writes a comma.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

namespace {

// Magnitude digits after an optional sign; InvalidDigit for anything but ASCII digits.
tl::expected<std::uint64_t, IntParseError> magnitude(std::string_view digits, std::uint64_t limit,
                                                     IntParseError overflow) {
  // A lone sign arrives here with nothing behind it, so "+" is InvalidDigit; the callers report a
  // wholly empty text as Empty.
  if (digits.empty()) return tl::make_unexpected(IntParseError::InvalidDigit);
  // With a limit of 255, "300" goes 3, 30, 300 and fails at the last digit. The builtins catch a
  // wrap past 64 bits, which the comparison with limit could miss.
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return tl::make_unexpected(IntParseError::InvalidDigit);
    // Digits are checked one by one from the left: an overflow is reported where it happens,
    // even when a bad character follows.
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v) || v > limit) {
      return tl::make_unexpected(overflow);
    }
  }
  return v;
}

float strtof_c(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return strtof_l(s.c_str(), nullptr, c_locale);
}

enum class FloatForm { Invalid, Decimal, Inf, NaN };

FloatForm classify(std::string_view s, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (ascii::iequals(s, "inf") || ascii::iequals(s, "infinity")) return FloatForm::Inf;
  if (ascii::iequals(s, "nan")) return FloatForm::NaN;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // One digit on either side of the dot is enough: "5." and ".5" pass, "." and "e5" do not.
  if (digits == 0) return FloatForm::Invalid;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return FloatForm::Invalid;
  }
  // Leftover characters, such as the x10 of "0x10" or a trailing space, make the text invalid.
  return i == s.size() ? FloatForm::Decimal : FloatForm::Invalid;
}

template <class F, class Conv>
tl::expected<F, FloatParseError> parse_float(std::string_view s, Conv conv) {
  if (s.empty()) return tl::make_unexpected(FloatParseError::Empty);
  // Used for the named forms only; for a decimal the conversion reads the sign from the text
  // itself.
  bool negative = false;
  switch (classify(s, negative)) {
    case FloatForm::Invalid:
      return tl::make_unexpected(FloatParseError::Invalid);
    case FloatForm::Inf:
      return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    case FloatForm::NaN:
      return negative ? -std::numeric_limits<F>::quiet_NaN() : std::numeric_limits<F>::quiet_NaN();
    case FloatForm::Decimal:
      break;
  }
  // The grammar was checked above, so the C conversion sees only a plain decimal literal;
  // out-of-range texts give an infinity or zero, as they should.
  return conv(std::string(s));
}

}  // namespace

namespace detail {

tl::expected<std::uint64_t, IntParseError> parse_u64_limited(std::string_view s,
                                                             std::uint64_t max) {
  if (s.empty()) return tl::make_unexpected(IntParseError::Empty);
  // Only a plus is taken off, so "-5" and even "-0" fail as InvalidDigit.
  if (s[0] == '+') s.remove_prefix(1);
  return magnitude(s, max, IntParseError::PosOverflow);
}

tl::expected<std::int64_t, IntParseError> parse_i64_limited(std::string_view s, std::int64_t min,
                                                            std::int64_t max) {
  if (s.empty()) return tl::make_unexpected(IntParseError::Empty);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!negative) {
    auto m = magnitude(s, static_cast<std::uint64_t>(max), IntParseError::PosOverflow);
    if (!m) return tl::make_unexpected(m.error());
    return static_cast<std::int64_t>(*m);
  }
  // The size of min, computed unsigned because negating the lowest int64 would overflow. For min =
  // -128 it is 128, so "-128" passes and "-129" is NegOverflow. This needs a min of zero or below.
  const std::uint64_t min_mag = std::uint64_t{0} - static_cast<std::uint64_t>(min);
  auto m = magnitude(s, min_mag, IntParseError::NegOverflow);
  if (!m) return tl::make_unexpected(m.error());
  // Negated while still unsigned: 128 wraps to 2^64 - 128, which converts to -128.
  return static_cast<std::int64_t>(std::uint64_t{0} - *m);
}

}  // namespace detail

tl::expected<double, FloatParseError> parse_f64(std::string_view s) {
  return parse_float<double>(s, strtod_c);
}

tl::expected<float, FloatParseError> parse_f32(std::string_view s) {
  return parse_float<float>(s, strtof_c);
}

// True for inf and nan as well, and for "1e999", which parses to infinity: range plays no part
// here.
bool is_float_literal(std::string_view s) {
  bool negative = false;
  return classify(s, negative) != FloatForm::Invalid;
}

}  // namespace keel::core::num
