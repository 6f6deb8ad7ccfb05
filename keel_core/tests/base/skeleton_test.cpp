/*
 * Checks that tl::expected can be included and holds a value.
 */
#include <gtest/gtest.h>
#include <tl/expected.hpp>

TEST(Skeleton, ExpectedIsAvailable) {
  tl::expected<int, int> v = 3;
  EXPECT_EQ(*v, 3);
}
