/*
 * Checks conversions from text to numbers, from doubles to integers, and integer arithmetic at the
 * edges of the types. Text parsing gives a value or an error kind, and a second function turns
 * that kind into a sentence. The conversions and the arithmetic come in pairs: the checked form
 * reports an unrepresentable result as an empty optional, and the saturating form clamps it to the
 * nearest limit. Most inputs therefore sit exactly on a limit or one step past it.
 */
#include "keel/core/num.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace num = keel::core::num;
using num::FloatParseError;
using num::IntParseError;

namespace {

// want holds either a number or an error, so one comparison covers the good and the bad rows of a
// table.
template <class T>
struct IntCase {
  const char* text;
  tl::expected<T, IntParseError> want;
};

TEST(NumParse, Unsigned) {
  // The text is judged from left to right and the first problem decides: the twenty nines overflow
  // before the x is reached. A lone sign counts as an invalid digit, not as empty. For an unsigned
  // type the minus itself is invalid, so even "-0" is refused.
  const IntCase<std::uint32_t> cases[] = {
      {"42", 42u},
      {"+42", 42u},
      {"007", 7u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", tl::make_unexpected(IntParseError::PosOverflow)},
      {"99999999999999999999x", tl::make_unexpected(IntParseError::PosOverflow)},
      {"", tl::make_unexpected(IntParseError::Empty)},
      {"+", tl::make_unexpected(IntParseError::InvalidDigit)},
      {"-0", tl::make_unexpected(IntParseError::InvalidDigit)},
      {"-1", tl::make_unexpected(IntParseError::InvalidDigit)},
      {"++1", tl::make_unexpected(IntParseError::InvalidDigit)},
      {" 1", tl::make_unexpected(IntParseError::InvalidDigit)},
      {"1 ", tl::make_unexpected(IntParseError::InvalidDigit)},
      {"0x10", tl::make_unexpected(IntParseError::InvalidDigit)},
      {"1.0", tl::make_unexpected(IntParseError::InvalidDigit)},
      {"1_000", tl::make_unexpected(IntParseError::InvalidDigit)},
  };
  for (const auto& c : cases) EXPECT_EQ(num::parse_u32(c.text), c.want) << c.text;
  EXPECT_EQ(num::parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(num::parse_u64("18446744073709551616").error(), IntParseError::PosOverflow);
  EXPECT_EQ(num::parse_u16("65536").error(), IntParseError::PosOverflow);
  EXPECT_EQ(num::parse_int<std::uint8_t>("255"), 255);
}

TEST(NumParse, Signed) {
  // The negative side reaches one further than the positive one: 2147483648 is too large, but with
  // a minus it is the minimum. Accumulating the magnitude as a positive int32 and negating at the
  // end would break that row.
  const IntCase<std::int32_t> cases[] = {
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483647", std::numeric_limits<std::int32_t>::max()},
      {"+5", 5},
      {"-0", 0},
      {"-2147483649", tl::make_unexpected(IntParseError::NegOverflow)},
      {"2147483648", tl::make_unexpected(IntParseError::PosOverflow)},
      {"-", tl::make_unexpected(IntParseError::InvalidDigit)},
      {"+-1", tl::make_unexpected(IntParseError::InvalidDigit)},
      {"--1", tl::make_unexpected(IntParseError::InvalidDigit)},
      {"", tl::make_unexpected(IntParseError::Empty)},
  };
  for (const auto& c : cases) EXPECT_EQ(num::parse_i32(c.text), c.want) << c.text;
  EXPECT_EQ(num::parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(num::parse_i64("-9223372036854775809").error(), IntParseError::NegOverflow);
  EXPECT_EQ(num::parse_i64("9223372036854775808").error(), IntParseError::PosOverflow);
}

TEST(NumParse, ErrorTexts) {
  EXPECT_EQ(num::text(IntParseError::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(num::text(IntParseError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(num::text(IntParseError::PosOverflow), "number too large to fit in target type");
  EXPECT_EQ(num::text(IntParseError::NegOverflow), "number too small to fit in target type");
  EXPECT_EQ(num::text(FloatParseError::Empty), "cannot parse float from empty string");
  EXPECT_EQ(num::text(FloatParseError::Invalid), "invalid float literal");
}

TEST(NumParse, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // Out-of-range text is no error here: it becomes infinity or zero, unlike in the JSON parser,
  // which refuses 1e400. The last entry is 2^53 + 1, halfway between two doubles, and goes to the
  // even neighbour.
  const std::pair<const char*, double> ok[] = {
      {"1.5", 1.5},        {".5", 0.5},       {"5.", 5.0},
      {"+3", 3.0},         {"-2", -2.0},      {"1e3", 1000.0},
      {"1E-2", 0.01},      {"2.5e+2", 250.0}, {"inf", inf},
      {"-Infinity", -inf}, {"INF", inf},      {"+infinity", inf},
      {"1e400", inf},      {"-1e400", -inf},  {"1e-400", 0.0},
      {"0.1", 0.1},        {"007", 7.0},      {"9007199254740993", 9007199254740992.0},
  };
  for (const auto& [text, want] : ok) {
    const auto r = num::parse_f64(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, want) << text;
  }
  for (const char* text : {"NaN", "nan", "-nan", "nAn"}) {
    const auto r = num::parse_f64(text);
    ASSERT_TRUE(r) << text;
    // NaN differs from itself, so isnan is needed in place of the comparison used for the table
    // above.
    EXPECT_TRUE(std::isnan(*r)) << text;
  }
  EXPECT_TRUE(std::signbit(*num::parse_f64("-0")));
  EXPECT_EQ(num::parse_f64("").error(), FloatParseError::Empty);
  // Spaces, hexadecimal, digit separators and a decimal comma are refused, as are partial matches
  // such as "infinit" and extended ones such as "nan(1)": the whole text has to be a number.
  for (const char* text : {".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "infinit", "1_000", "--1",
                           "+", "-", "1.2.3", "nan(1)", "in", "1,5"}) {
    EXPECT_EQ(num::parse_f64(text).error(), FloatParseError::Invalid) << text;
    // The literal check has to agree with the parser on what is refused, so both see the same
    // list.
    EXPECT_FALSE(num::is_float_literal(text)) << text;
  }
  EXPECT_TRUE(num::is_float_literal("5."));
  EXPECT_EQ(num::parse_f32("0.1"), 0.1f);
  // 1e39 is above the largest float, about 3.4e38, although a double could hold it.
  EXPECT_EQ(num::parse_f32("1e39"), std::numeric_limits<float>::infinity());
  // Rounded once, straight to float (a double-then-float path would give the other neighbour).
  EXPECT_EQ(num::parse_f32("1.00000005960464477550"), 1.0000001f);
}

TEST(NumConvert, Saturating) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(num::saturating_f64_to_i64(nan), 0);
  EXPECT_EQ(num::saturating_f64_to_i64(inf), i64max);
  EXPECT_EQ(num::saturating_f64_to_i64(-inf), i64min);
  EXPECT_EQ(num::saturating_f64_to_i64(1e19), i64max);
  // This double is 2^63, one past the largest int64. The limit itself has no exact double and
  // rounds up to 2^63, so a test with "greater than" would let this value through to the cast.
  EXPECT_EQ(num::saturating_f64_to_i64(9223372036854775808.0), i64max);
  EXPECT_EQ(num::saturating_f64_to_i64(-9223372036854775808.0), i64min);
  EXPECT_EQ(num::saturating_f64_to_i64(-1e19), i64min);
  EXPECT_EQ(num::saturating_f64_to_i64(2.9), 2);
  EXPECT_EQ(num::saturating_f64_to_i64(-2.9), -2);
  EXPECT_EQ(num::saturating_f64_to_u64(-1.0), 0u);
  EXPECT_EQ(num::saturating_f64_to_u64(-inf), 0u);
  EXPECT_EQ(num::saturating_f64_to_u64(18446744073709551616.0), u64max);
  // 1e19 lies between the two 64-bit limits: it is clamped for i64 above but exact for u64.
  EXPECT_EQ(num::saturating_f64_to_u64(1e19), 10000000000000000000u);
  EXPECT_EQ(num::saturating_f64_to_u32(4294967295.5), 4294967295u);
  EXPECT_EQ(num::saturating_f64_to_u32(4294967296.0), 4294967295u);
  EXPECT_EQ(num::saturating_f64_to_i32(-2147483648.5), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(num::saturating_f64_to_u16(nan), 0);
  EXPECT_EQ(num::saturating_f64_to_u8(300.0), 255);
}

TEST(NumConvert, Checked) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(num::checked_f64_to_u32(4294967295.9), 4294967295u);
  EXPECT_EQ(num::checked_f64_to_u32(4294967296.0), std::nullopt);
  // The range applies after the fraction is cut off, so -0.5 becomes 0 and is accepted, while -1.0
  // is refused.
  EXPECT_EQ(num::checked_f64_to_u32(-0.5), 0u);
  EXPECT_EQ(num::checked_f64_to_u32(-1.0), std::nullopt);
  EXPECT_EQ(num::checked_f64_to_u32(nan), std::nullopt);
  EXPECT_EQ(num::checked_f64_to_u32(inf), std::nullopt);
  EXPECT_EQ(num::checked_f64_to_i64(-9223372036854775808.0),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(num::checked_f64_to_i64(9223372036854775808.0), std::nullopt);
  // 2^63 - 1024 is the largest double below 2^63, as doubles of that size are 1024 apart. The u64
  // case below is the same idea with 2^64 - 2048.
  EXPECT_EQ(num::checked_f64_to_i64(9223372036854774784.0), 9223372036854774784);
  EXPECT_EQ(num::checked_f64_to_u64(18446744073709549568.0), 18446744073709549568u);
  EXPECT_EQ(num::checked_f64_to_u64(18446744073709551616.0), std::nullopt);
  EXPECT_EQ(num::checked_f64_to_i32(-2147483648.9), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(num::checked_f64_to_i32(-2147483649.0), std::nullopt);
  // The exact form does not cut: a fraction makes it fail, so 2.5 gives nothing and 2.0 gives 2.
  EXPECT_EQ(num::exact_from_f64<std::uint32_t>(2.5), std::nullopt);
  EXPECT_EQ(num::exact_from_f64<std::uint32_t>(2.0), 2u);
  EXPECT_EQ(num::exact_from_f64<std::int64_t>(nan), std::nullopt);
}

TEST(NumArith, CheckedAndSaturating) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(num::checked_add<std::uint64_t>(u64max, 1), std::nullopt);
  EXPECT_EQ(num::checked_add<std::uint64_t>(u64max - 1, 1), u64max);
  // 2^32 times 2^32 is 2^64, the first product that no longer fits.
  EXPECT_EQ(num::checked_mul<std::uint64_t>(1ull << 32, 1ull << 32), std::nullopt);
  EXPECT_EQ(num::checked_mul<std::uint64_t>(3, 4), 12u);
  EXPECT_EQ(num::checked_sub<std::uint64_t>(3, 4), std::nullopt);
  EXPECT_EQ(num::checked_sub<std::int64_t>(i64min, 1), std::nullopt);
  EXPECT_EQ(num::saturating_add<std::uint64_t>(u64max, 5), u64max);
  // The clamp follows the sign of the true result: adding -5 to the minimum stays at the minimum
  // and does not jump to the maximum.
  EXPECT_EQ(num::saturating_add<std::int64_t>(i64min, -5), i64min);
  EXPECT_EQ(num::saturating_sub<std::uint64_t>(3, 5), 0u);
  EXPECT_EQ(num::saturating_sub<std::int64_t>(i64max, -1), i64max);
  // Opposite signs overflow downwards to the minimum; two negative factors, as in the next check,
  // overflow upwards to the maximum.
  EXPECT_EQ(num::saturating_mul<std::int64_t>(i64max, -2), i64min);
  EXPECT_EQ(num::saturating_mul<std::int64_t>(i64min, -2), i64max);
  EXPECT_EQ(num::saturating_mul<std::uint64_t>(1ull << 40, 1ull << 40), u64max);
}

}  // namespace
