/*
 * Checks the tile arithmetic behind the scaler without touching a GPU. tile_side gives the length
 * of a tile along one axis, and plan_tiles turns a picture size, an overlap and limits into tiles,
 * each with an origin and a core, the part of its output that is kept. One test compares an exact
 * plan, and a larger table runs each plan through expect_sound, which tests the geometry itself.
 * The rest covers sizes with no valid plan and the checks that make applies before it needs a
 * device.
 */
#include "sheenvale/scale/tiled_scaler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sheenvale {
namespace {

TEST(TileSide, BandPlusOverlapRoundedToSixteenAndNeverLongerThanThePicture) {
  struct Case {
    int length, count, overlap;
    std::optional<int> side;
  };
  // A band is the length divided by the count, rounded up; with more than one band the overlap is
  // added on both sides, then the sum goes up to a multiple of 16. So 1080 in 2 gives 540 + 32 =
  // 572, then 576, and 40 in 3 gives 14, then 16. A single band gets no overlap, which is why 1920
  // stays 1920. Twice 1 << 30 does not fit in a 32-bit int, so that case also guards against
  // overflow.
  for (const Case& c : std::vector<Case>{{1920, 1, 16, 1920},
                                         {1080, 1, 16, std::nullopt},  // 1088 > 1080
                                         {1080, 2, 16, 576},
                                         {1080, 3, 0, 368},
                                         {40, 3, 0, 16},
                                         {40, 2, 16, std::nullopt},
                                         {1920, 2, 1 << 30, std::nullopt},
                                         {0, 1, 0, std::nullopt}}) {
    EXPECT_EQ(tile_side(c.length, c.count, c.overlap), c.side)
        << c.length << " " << c.count << " " << c.overlap;
  }
}

TEST(TilePlanOf, A1080pPictureTakesTwoRowsOfFullWidth) {
  auto plan = plan_tiles(1920, 1080, 16, TileLimits{4096, 4096 * 4096});
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->columns, 1);
  EXPECT_EQ(plan->rows, 2);
  EXPECT_EQ(plan->tile_width, 1920);
  EXPECT_EQ(plan->tile_height, 576);
  ASSERT_EQ(plan->tiles.size(), 2u);
  EXPECT_EQ(plan->tiles[0], (Tile{{0, 0}, {0, 0}, {1920, 540}}));
  // The second tile starts at 1080 - 576 = 504, so that it ends exactly at the picture's edge. The
  // tiles share rows 504 to 576, and the cores meet at 540, leaving each tile 36 rows of context
  // beyond the seam.
  EXPECT_EQ(plan->tiles[1], (Tile{{0, 504}, {0, 540}, {1920, 1080}}));
}

// Every output pixel is written back by exactly one tile, each tile lies inside the picture
// and covers its core, every value is even and the tile fits the limits.
void expect_sound(const TilePlan& plan, int w, int h, const TileLimits& limits) {
  EXPECT_EQ(plan.tiles.size(), static_cast<std::size_t>(plan.columns) * plan.rows);
  EXPECT_EQ(plan.tile_width % 16, 0);
  EXPECT_EQ(plan.tile_height % 16, 0);
  EXPECT_LE(plan.tile_width, w);
  EXPECT_LE(plan.tile_height, h);
  // Widened before multiplying, so the product cannot overflow an int.
  EXPECT_LE(static_cast<std::int64_t>(plan.tile_width) * plan.tile_height, limits.max_pixels);
  if (plan.columns > 1) {
    EXPECT_LE(plan.tile_width, limits.max_dimension);
  }
  if (plan.rows > 1) {
    EXPECT_LE(plan.tile_height, limits.max_dimension);
  }
  // One counter for each pixel of the source picture, raised by each core that contains it.
  std::vector<std::uint8_t> written(static_cast<std::size_t>(w) * h, 0);
  for (const Tile& t : plan.tiles) {
    for (int v :
         {t.origin[0], t.origin[1], t.core_min[0], t.core_min[1], t.core_max[0], t.core_max[1]}) {
      // Chroma has half the width and height of luma, so an odd position would cut through a
      // chroma sample.
      EXPECT_EQ(v % 2, 0);
    }
    EXPECT_GE(t.origin[0], 0);
    EXPECT_GE(t.origin[1], 0);
    EXPECT_LE(t.origin[0] + plan.tile_width, w);
    EXPECT_LE(t.origin[1] + plan.tile_height, h);
    // These four checks keep the core inside its tile; a core reaching past it would ask for
    // pixels the tile never produced.
    EXPECT_LE(t.origin[0], t.core_min[0]);
    EXPECT_LE(t.origin[1], t.core_min[1]);
    EXPECT_GE(t.origin[0] + plan.tile_width, t.core_max[0]);
    EXPECT_GE(t.origin[1] + plan.tile_height, t.core_max[1]);
    // core_max is exclusive, so neighbouring cores may share a bound: 0 to 540 and 540 to 1080
    // count no row twice.
    for (int y = t.core_min[1]; y < t.core_max[1]; ++y) {
      for (int x = t.core_min[0]; x < t.core_max[0]; ++x) {
        written[static_cast<std::size_t>(y) * w + x] += 1;
      }
    }
  }
  std::size_t wrong = 0;
  // Anything but 1 is an error: 0 is a gap between cores, 2 or more an overlap.
  for (std::uint8_t n : written) wrong += n != 1;
  EXPECT_EQ(wrong, 0u) << "pixels not written exactly once";
}

TEST(TilePlanOf, CoresCoverEveryPictureExactlyOnce) {
  struct Case {
    int w, h, overlap;
    TileLimits limits;
    int columns, rows;
  };
  // The counts are the smallest that fit. With 500000 pixels and full width, four rows give 270 +
  // 32 = 302, rounded to 304, and 1920 * 304 is too many; five give 216 + 32 = 248, rounded to
  // 256, and 1920 * 256 = 491520 fits. 1280x720 stays whole because 720 is a multiple of 16,
  // unlike 1080.
  const std::vector<Case> cases{
      {1920, 1080, 16, {4096, 4096 * 4096}, 1, 2},
      {1280, 720, 16, {4096, 4096 * 4096}, 1, 1},
      {3840, 2160, 16, {2048, 2048 * 2048}, 2, 2},
      {3840, 2160, 32, {1920, 1920 * 1088}, 3, 2},
      // Few pixels a tile: rows are added until a tile holds few enough.
      {1920, 1080, 16, {4096, 500000}, 1, 5},
      {7680, 4320, 16, {1024, 1024 * 1024}, 8, 5},
      {720, 480, 0, {256, 256 * 256}, 3, 2},
      {96, 64, 4, {48, 48 * 32}, 3, 3},
      {40, 34, 0, {16, 16 * 16}, 3, 3},
  };
  for (const Case& c : cases) {
    // Names the case in each failure reported below, including those raised inside expect_sound.
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " overlap " +
                 std::to_string(c.overlap));
    auto plan = plan_tiles(c.w, c.h, c.overlap, c.limits);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->columns, c.columns);
    EXPECT_EQ(plan->rows, c.rows);
    expect_sound(*plan, c.w, c.h, c.limits);
  }
}

TEST(TilePlanOf, SizesNoTileFitsAreRefused) {
  struct Case {
    int w, h, overlap;
    TileLimits limits;
    std::string error;
  };
  // With overlap 16 a split side is always above 32 and so at least 48 after rounding. That is
  // more than a picture side of 40, and 1920 * 48 is more than 1920 * 31 pixels. Leaving the 40
  // whole does not help, as it rounds up to 48 too.
  const std::vector<Case> cases{
      {40, 1080, 16, {16, 1 << 20}, "No tile width fits."},
      {1920, 40, 16, {1920, 1 << 22}, "No tile height fits."},
      // No count of rows brings a full-width tile under the pixel limit: refused, not looped.
      {1920, 1080, 16, {4096, 1000}, "No tile height fits."},
      {1920, 1080, 16, {4096, 1920 * 31}, "No tile height fits."},
  };
  for (const Case& c : cases) {
    auto plan = plan_tiles(c.w, c.h, c.overlap, c.limits);
    ASSERT_FALSE(plan) << c.w << "x" << c.h;
    EXPECT_EQ(plan.error().text(), c.error);
  }
}

TEST(VTTiledScalerMake, FailsBeforeAnyDeviceWork) {
  // The width is exactly doubled but the height is not, and both must be. Getting this text on a
  // system without a frame processor shows that the size is checked first.
  auto odd = VTTiledScaler::make(1920, 1000, 3840, 2160, 16);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "The low-latency scaler is benched at exactly 2x.");
  // This system has no frame processor.
  EXPECT_EQ(platform_super_resolution(), nullptr);
  // No processor is passed here, unlike in the GPU tests, so the platform's own is wanted and its
  // absence ends creation.
  auto none = VTTiledScaler::make(1920, 1080, 3840, 2160, 16);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "VTLowLatencySuperResolutionScaler is not supported here.");
}

}  // namespace
}  // namespace sheenvale
