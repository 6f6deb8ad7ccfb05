/*
 * Checks that CompactOptional behaves like std::optional while taking no more room than the bare
 * value. One template runs the same checks for each number type, going through construction,
 * reading, comparison, conversion and assignment; the test then adds the cases special to double.
 */
#include "keel/core/compact_optional.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

using keel::core::CompactOptional;

namespace {

// `value` must not be the reserved one, or `some` would be absent and the checks would fail.
template <class T>
void reads_like_the_optional(T value) {
  const CompactOptional<T> none;
  const CompactOptional<T> some(value);
  // Equal sizes leave no room for a separate flag, so absence has to be a value of T itself.
  EXPECT_EQ(sizeof(CompactOptional<T>), sizeof(T));
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(some.has_value());
  EXPECT_EQ(*some, value);
  EXPECT_EQ(some.value(), value);
  EXPECT_THROW((void)none.value(), std::bad_optional_access);
  EXPECT_EQ(none.value_or(T{7}), T{7});
  EXPECT_EQ(some.value_or(T{7}), value);
  EXPECT_EQ(static_cast<std::optional<T>>(none), std::nullopt);
  EXPECT_EQ(static_cast<std::optional<T>>(some), std::optional<T>(value));
  EXPECT_EQ(CompactOptional<T>(std::optional<T>(value)), some);
  EXPECT_EQ(CompactOptional<T>(std::optional<T>()), none);
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(some, std::optional<T>(value));
  EXPECT_FALSE(none == std::optional<T>(value));
  EXPECT_TRUE(none == std::optional<T>());
  EXPECT_EQ(some, value);
  EXPECT_FALSE(none == value);
  // Absence sorts before any value, as with std::optional, even when the value is negative.
  EXPECT_LT(none, some);
  // The reserved value is absence, whichever way it comes in.
  CompactOptional<T> reserved(CompactOptional<T>::none());
  EXPECT_FALSE(reserved.has_value());
  // One object goes from absent to present and back, so each assignment has to replace the former
  // state.
  reserved = value;
  EXPECT_TRUE(reserved);
  reserved = std::nullopt;
  EXPECT_FALSE(reserved);
  reserved = std::optional<T>(value);
  EXPECT_EQ(reserved, some);
  reserved.reset();
  EXPECT_EQ(reserved, none);
}

TEST(CompactOptional, EachNumberKindReadsLikeTheOptional) {
  reads_like_the_optional<double>(702.25);
  reads_like_the_optional<double>(0.0);
  reads_like_the_optional<double>(-0.0);
  reads_like_the_optional<std::uint64_t>(0);
  // max() - 1 here and max() for int64_t below must be storable, so neither can be the reserved
  // value of its type.
  reads_like_the_optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max() - 1);
  reads_like_the_optional<std::uint32_t>(48000);
  reads_like_the_optional<std::int64_t>(-1);
  reads_like_the_optional<std::int64_t>(std::numeric_limits<std::int64_t>::max());
  // NaN is the absent double, so a NaN stored is absent, as the records want of a duration.
  EXPECT_FALSE(CompactOptional<double>(std::nan("")).has_value());
  // Infinity is a value, so the absence test must look for NaN and not for anything that is not
  // finite.
  EXPECT_TRUE(CompactOptional<double>(std::numeric_limits<double>::infinity()).has_value());
}

}  // namespace
