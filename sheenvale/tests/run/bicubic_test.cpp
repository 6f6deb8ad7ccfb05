/*
 * Checks that doubling a picture keeps flat areas exact and hard edges in the 16-bit range.
 */
#include "sheenvale/run/bicubic.hpp"

#include <gtest/gtest.h>

namespace sheenvale {
namespace {

TEST(Bicubic, FlatStaysFlatAndEdgesStayInRange) {
  Picture in = Picture::blank(8, 4);
  for (auto& v : in.luma) v = 40000;
  // Two chroma values alternate at half size both ways, so 16x8 gives 8 * 4 * 2 = 64 of them.
  // Different values show whether the two get mixed.
  for (std::size_t i = 0; i < in.chroma.size(); ++i) in.chroma[i] = i % 2 ? 20000 : 30000;
  Picture out = scale_bicubic(in, 16, 8);
  ASSERT_EQ(out.width, 16);
  ASSERT_EQ(out.luma.size(), 128u);
  ASSERT_EQ(out.chroma.size(), 64u);
  for (auto v : out.luma) EXPECT_EQ(v, 40000);
  for (std::size_t i = 0; i < out.chroma.size(); ++i)
    EXPECT_EQ(out.chroma[i], i % 2 ? 20000 : 30000);

  // A hard white-to-black edge: the cubic's overshoot is clipped, not wrapped.
  Picture edge = Picture::blank(4, 2);
  for (int y = 0; y < 2; ++y) {
    edge.luma[y * 4 + 0] = edge.luma[y * 4 + 1] = 65535;
  }
  Picture up = scale_bicubic(edge, 8, 4);
  EXPECT_EQ(up.luma[0], 65535);
  EXPECT_EQ(up.luma[7], 0);
  EXPECT_GT(up.luma[3], up.luma[4]);
}

}  // namespace
}  // namespace sheenvale
