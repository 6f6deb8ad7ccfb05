#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/filters/deepen_blacks.hpp"
#include "support/raw_pictures.hpp"

namespace sheenvale {
namespace {

// A picture with every luma sample at `code` and neutral chroma.
std::shared_ptr<const Picture> flat(int code, int w = 64, int h = 32) {
  auto p = std::make_shared<Picture>(Picture::blank(w, h));
  for (auto& s : p->luma) s = static_cast<std::uint16_t>(code << 6);
  for (auto& s : p->chroma) s = static_cast<std::uint16_t>(512 << 6);
  return p;
}

// The floor a picture at `code` measures: the middle of its 1/1024 bin.
double floor_of(int code) { return (std::floor((code - 64) / 876.0 * 1024) + 0.5) / 1024; }

double lift_of(double floor) {
  const double m = std::min(floor, 0.12);
  return m > 0.016 ? (m - 0.016) / ((1 - 2 * m) * (1 - 2 * m)) : 0;
}

class DeepenBlacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VORELAN_GPU_ALLOW_CPU", "1", 1);
    auto made = DeepenBlacks::make();
    ASSERT_TRUE(made) << made.error().text();
    blacks_ = std::move(*made);
  }
  std::unique_ptr<DeepenBlacks> blacks_;
};

TEST_F(DeepenBlacksTest, APictureAtBlackLeavesTheCurveOffAndPassesThrough) {
  auto black = flat(64);
  blacks_->measure(*black, 0);
  EXPECT_FLOAT_EQ(blacks_->floor(), 0.5f / 1024);
  EXPECT_EQ(blacks_->lift(), 0);
  auto out = blacks_->apply(black);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->get(), black.get());
}

TEST_F(DeepenBlacksTest, AFirstFloorIsTakenAsItIsAndPullsThatLevelToNearBlack) {
  // Code 108 is in bin 51.
  auto dark = flat(108);
  blacks_->measure(*dark, 3);
  EXPECT_FLOAT_EQ(blacks_->floor(), 51.5f / 1024);
  EXPECT_NEAR(blacks_->lift(), 0.0424, 0.0001);
  EXPECT_EQ(blacks_->floor_pts(), 3);
  auto out = blacks_->apply(dark);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_NE(out->get(), dark.get());
  // 0.016 of the range is code 78.
  for (std::uint16_t s : (*out)->luma) ASSERT_EQ(s >> 6, 78);
  for (std::uint16_t s : (*out)->chroma) ASSERT_EQ(s >> 6, 512);
}

TEST_F(DeepenBlacksTest, TheFloorFollowsTheDarkestPartOverPresentationTime) {
  const double first = floor_of(150);
  const double next = floor_of(100);
  struct Case {
    double dt;
    double weight;
  };
  // Each measurement moves 0.125 × dt of the way, dt counted as at most 1 s; a cut (a long
  // step) moves as far as one second of a fade; time standing still or going back does not.
  for (const Case& c : std::vector<Case>{
           {1.0 / 60, 0.125 / 60}, {0.5, 0.0625}, {1, 0.125}, {30, 0.125}, {0, 0}, {-2, 0}}) {
    SCOPED_TRACE(c.dt);
    blacks_->reset();
    blacks_->measure(*flat(150), 10);
    ASSERT_NEAR(blacks_->floor(), first, 1e-7);
    blacks_->measure(*flat(100), 10 + c.dt);
    const double want = first + (next - first) * c.weight;
    EXPECT_NEAR(blacks_->floor(), want, 1e-6);
    EXPECT_NEAR(blacks_->lift(), lift_of(want), 1e-5);
    EXPECT_EQ(blacks_->floor_pts(), 10 + c.dt);
  }
}

TEST_F(DeepenBlacksTest, AFloorOfFifteenPercentOrMoreChangesNothing) {
  blacks_->measure(*flat(108), 1);
  const float floor = blacks_->floor();
  const float lift = blacks_->lift();
  // 64 + 0.15 × 876 = 195.4: code 196 is in bin 154.
  blacks_->measure(*flat(196), 2);
  EXPECT_EQ(blacks_->floor(), floor);
  EXPECT_EQ(blacks_->lift(), lift);
  EXPECT_EQ(blacks_->floor_pts(), 1);
}

TEST_F(DeepenBlacksTest, OnlyTheCentralSixtyPercentIsMeasured) {
  // Black outside the centre, grey within: the floor is the grey's.
  auto p = std::make_shared<Picture>(*flat(64, 200, 100));
  for (int y = 20; y < 80; ++y) {
    for (int x = 40; x < 160; ++x) p->luma[static_cast<std::size_t>(y) * 200 + x] = 120 << 6;
  }
  blacks_->measure(*p, 0);
  EXPECT_NEAR(blacks_->floor(), floor_of(120), 1e-7);
}

TEST_F(DeepenBlacksTest, MidTonesAndHighlightsKeepTheirCodes) {
  blacks_->measure(*flat(108), 0);
  ASSERT_GT(blacks_->lift(), 0);
  // Every 10-bit code once, in luma rows of 64; chroma off neutral.
  auto ramp = std::make_shared<Picture>(Picture::blank(64, 16));
  for (std::size_t i = 0; i < ramp->luma.size(); ++i) {
    ramp->luma[i] = static_cast<std::uint16_t>(i << 6);
  }
  for (std::size_t i = 0; i < ramp->chroma.size(); ++i) {
    ramp->chroma[i] = static_cast<std::uint16_t>((i % 2 ? 300 : 700) << 6);
  }
  auto out = blacks_->apply(ramp);
  ASSERT_TRUE(out) << out.error().text();
  const double lift = blacks_->lift();
  int previous = 0;
  for (int code = 0; code < 1024; ++code) {
    const int got = (*out)->luma[static_cast<std::size_t>(code)] >> 6;
    SCOPED_TRACE(code);
    if (code <= 64) {
      EXPECT_EQ(got, 64);
    } else if (code >= 940) {
      EXPECT_EQ(got, 940);
    } else if (code >= 502) {
      // At or above half the range the curve is flat: the code stays exactly.
      EXPECT_EQ(got, code);
    } else {
      const double y = (code - 64) / 876.0;
      const double t = 1 - 2 * y;
      const double want = std::max(y - lift * t * t, 0.0) * 876 + 64;
      EXPECT_NEAR(got, want, 0.51);
      EXPECT_LE(got, code);
    }
    EXPECT_GE(got, previous);
    previous = got;
  }
  // Chroma of pixels the curve leaves alone stays; the darkest rows' chroma moves to neutral.
  const std::size_t last_pair = ((*out)->chroma.size() / 2 - 1) * 2;
  EXPECT_EQ((*out)->chroma[last_pair] >> 6, 700);
  EXPECT_EQ((*out)->chroma[last_pair + 1] >> 6, 300);
  EXPECT_EQ((*out)->chroma[0] >> 6, 512);
}

TEST_F(DeepenBlacksTest, APictureOfAnotherSizeIsFilteredAtItsOwnSize) {
  blacks_->measure(*flat(108), 0);
  auto a = blacks_->apply(flat(108, 64, 32));
  ASSERT_TRUE(a) << a.error().text();
  auto b = blacks_->apply(flat(108, 32, 16));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ((*b)->width, 32);
  EXPECT_EQ((*b)->luma.size(), 32u * 16);
  EXPECT_EQ((*b)->luma.back() >> 6, 78);
  auto bad = std::make_shared<Picture>(Picture::blank(64, 32));
  bad->luma.resize(10);
  auto refused = blacks_->apply(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "No Metal texture for Deepen blacks.");
  // The measured state is kept and the next picture still goes through.
  EXPECT_GT(blacks_->lift(), 0);
  EXPECT_TRUE(blacks_->apply(flat(108)));
}

TEST_F(DeepenBlacksTest, SaturatedDarkColoursDarkenWithTheirLumaAndKeepTheirHue) {
  // Full bars without black in the middle: the blue bar is the darkest part measured, so it
  // is the floor and its luma goes to 0.016 of the range. Its chroma shrinks by the same ratio:
  // the bar stays blue, only darker, and the bright bars keep their codes.
  keel::core::testing::TempDir dir;
  auto chart = std::make_shared<const Picture>(
      testing::lavfi_pictures(dir.path(), "pal100bars=size=128x96", 128, 96, 1).front());
  const int y = 30;
  auto luma_at = [](const Picture& p, int x, int row) {
    return p.luma[static_cast<std::size_t>(row * p.width + x)] >> 6;
  };
  auto chroma_at = [](const Picture& p, int x, int row, int c) {
    return p.chroma[static_cast<std::size_t>((row / 2) * p.width + (x / 2) * 2 + c)] >> 6;
  };
  const int blue = luma_at(*chart, 6 * 16 + 8, y);
  blacks_->measure(*chart, 0);
  EXPECT_NEAR(blacks_->floor(), floor_of(blue), 1e-6);
  const double lift = blacks_->lift();
  ASSERT_GT(lift, 0.1);
  auto out = blacks_->apply(chart);
  ASSERT_TRUE(out) << out.error().text();
  for (int bar = 0; bar < 8; ++bar) {
    SCOPED_TRACE(bar);
    const int x = bar * 16 + 8;
    const double v = (luma_at(*chart, x, y) - 64) / 876.0;
    const double t = std::clamp(1 - 2 * v, 0.0, 1.0);
    const double r = v > 0.0001 ? std::clamp((v - lift * t * t) / v, 0.0, 1.0) : 0;
    EXPECT_NEAR(luma_at(**out, x, y), v * r * 876 + 64, 0.51);
    for (int c = 0; c < 2; ++c) {
      const double want = (chroma_at(*chart, x, y, c) - 512) * r + 512;
      EXPECT_NEAR(chroma_at(**out, x, y, c), want, 0.51) << "chroma " << c;
    }
  }
  EXPECT_NEAR(luma_at(**out, 6 * 16 + 8, y), 0.016 * 876 + 64, 1);
}

}  // namespace
}  // namespace sheenvale
