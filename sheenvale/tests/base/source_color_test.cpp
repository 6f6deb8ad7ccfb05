/*
 * Checks the mapping from numeric colour codes to named primaries, transfer and matrix, and the
 * way back.
 */
#include "sheenvale/base/source_color.hpp"

#include <gtest/gtest.h>

namespace sheenvale {
namespace {

TEST(SourceColor, FromCodePoints) {
  SourceColor hdr = SourceColor::nclx(9, 16, 9);
  EXPECT_EQ(hdr.primaries, "ITU_R_2020");
  EXPECT_EQ(hdr.transfer, "SMPTE_ST_2084_PQ");
  EXPECT_EQ(hdr.matrix, "ITU_R_2020");
  SourceColor sd = SourceColor::nclx(6, 6, 5);
  EXPECT_EQ(sd.primaries, "SMPTE_C");
  EXPECT_EQ(sd.transfer, "ITU_R_709_2");
  EXPECT_EQ(sd.matrix, "ITU_R_601_4");
  // Code 2 means unspecified and gives the same value as default construction. The way back is
  // therefore no exact inverse: 2, 2, 2 becomes the default, which is written as 1, 1, 1.
  EXPECT_EQ(SourceColor::nclx(2, 2, 2), SourceColor{});
}

TEST(SourceColor, BackToCodes) {
  EXPECT_EQ(nclx_codes(SourceColor{}), (NclxCodes{1, 1, 1}));
  EXPECT_EQ(nclx_codes(SourceColor::nclx(9, 18, 9)), (NclxCodes{9, 18, 9}));
  EXPECT_EQ(nclx_codes(SourceColor::nclx(12, 16, 6)), (NclxCodes{12, 16, 6}));
  EXPECT_EQ(nclx_codes(SourceColor::nclx(5, 1, 1)), (NclxCodes{5, 1, 1}));
  // Unknown names fall back to 1 rather than fail.
  EXPECT_EQ(nclx_codes(SourceColor{"bogus", "bogus", "bogus"}), (NclxCodes{1, 1, 1}));
}

}  // namespace
}  // namespace sheenvale
