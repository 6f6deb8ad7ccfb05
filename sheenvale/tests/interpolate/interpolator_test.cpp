/*
 * Checks the picture arithmetic around the interpolator with plain processor values. Sizes, eye
 * rectangles and colour coefficients are compared with fixed tables, and the made-up moving
 * picture is compared with itself at another offset. The first test also feeds a rectangle from
 * the eye split into the size choice, so the two must agree on what one eye is.
 */
#include "sheenvale/interpolate/interpolator.hpp"

#include <gtest/gtest.h>

namespace sheenvale::interpolate {
namespace {

TEST(WorkSize, EyesMapToTheSevenSizes) {
  struct Case {
    int w, h, W, H;
  };
  const Case cases[] = {
      {1920, 1080, 1024, 512}, {3840, 2160, 1024, 512}, {1920, 1080, 1024, 512},
      {1440, 1080, 896, 640},  {1920, 804, 1152, 512},  {1080, 1080, 768, 768},
      {720, 480, 768, 512},    {2560, 1600, 768, 512},  {640, 360, 1024, 512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(work_size(c.w, c.h), std::make_pair(c.W, c.H)) << c.w << "x" << c.h;
  }
  // One eye of a 3840 × 1080 side-by-side picture.
  auto eyes = eye_rects(3840, 1080, "sbs_full");
  EXPECT_EQ(work_size(eyes[0].w, eyes[0].h), std::make_pair(1024, 512));
}

TEST(EyeRects, LayoutsByTheirFirstLetters) {
  struct Case {
    int w, h;
    const char* layout;
    std::vector<EyeRect> eyes;
  };
  // Odd halves go down to an even size: 1922 / 2 = 961 gives eyes 960 wide, and 2162 / 2 = 1081
  // gives 1080. "mv_sbs" and "xou" contain a layout's letters but don't begin with them, so they
  // stay one picture.
  const std::vector<Case> cases = {
      {1922, 1080, "sbs_full", {{0, 0, 960, 1080}, {960, 0, 960, 1080}}},
      {1920, 1080, "sbs_half", {{0, 0, 960, 1080}, {960, 0, 960, 1080}}},
      {1920, 2162, "ou_full", {{0, 0, 1920, 1080}, {0, 1080, 1920, 1080}}},
      {1920, 1080, "mono", {{0, 0, 1920, 1080}}},
      {1920, 1080, "mv_sbs", {{0, 0, 1920, 1080}}},
      {1920, 1080, "xou", {{0, 0, 1920, 1080}}},
  };
  for (const Case& c : cases) EXPECT_EQ(eye_rects(c.w, c.h, c.layout), c.eyes) << c.layout;
}

TEST(Coefficients, ByMatrixName) {
  EXPECT_EQ(coefficients(std::string("ITU_R_601_4")), std::make_pair(0.299f, 0.114f));
  EXPECT_EQ(coefficients(std::string("ITU_R_2020")), std::make_pair(0.2627f, 0.0593f));
  EXPECT_EQ(coefficients(std::string("ITU_R_709_2")), std::make_pair(0.2126f, 0.0722f));
  EXPECT_EQ(coefficients(std::nullopt), std::make_pair(0.2126f, 0.0722f));
}

TEST(MovingPattern, SecondPictureIsTheFirstMoved) {
  Picture a = moving_pattern(96, 48, 0);
  Picture b = moving_pattern(96, 48, 12);
  for (int y : {0, 30}) {
    // The bound x + 12 < 96 keeps the shifted read in the same row.
    for (int x = 0; x + 12 < 96; x += 7) {
      EXPECT_EQ(b.luma[static_cast<std::size_t>(y) * 96 + x],
                a.luma[static_cast<std::size_t>(y) * 96 + x + 12]);
    }
  }
  EXPECT_EQ(a.luma[0] >> 6, 64);
  EXPECT_EQ(a.chroma[5] >> 6, 512);
}

}  // namespace
}  // namespace sheenvale::interpolate
