/*
 * Checks the arithmetic from picture controls to tone curve and kernel exponents against worked
 * numbers. Peak and strength decide where the curve ends, and that end times the curve's scale
 * gives the nits from which the shaping strength follows; contrast decides curve.c and the shaping
 * contrast. Equality and the finite-number check are tested on the same struct, with NaN as a
 * telling value for both.
 */
#include "sheenvale/hdr/tone_params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sheenvale {
namespace {

// Saturation and bt601 stay at their member defaults, so a test that needs another value sets it
// afterwards.
ToneParams tone(float peak, float contrast, float middle_grey, float strength) {
  return ToneParams{
      .peak = peak, .contrast = contrast, .middle_grey = middle_grey, .strength = strength};
}

TEST(ToneCurve, PassesThroughMiddleGreyAndEndsAtTheTargetPeak) {
  struct Case {
    ToneParams params;
    double c;
    double end;
    double nits;
  };
  const Case cases[] = {
      {tone(1000, 100, 50, 100), 0.85, 1.368, 999.7},
      // No strength: the base peak whatever the wished one.
      {tone(1000, 100, 50, 0), 0.85, 0.4, 292.32},
      {tone(3000, 100, 50, 0), 0.85, 0.4, 292.32},
      // 274 steps are not above 400: base 1.
      {tone(200, 100, 50, 100), 0.85, 0.4, 292.32},
      // 4105 steps are capped at 2000: base 5.
      {tone(3000, 100, 50, 100), 0.85, 2.0, 1461.6},
      {tone(1000, 0, 30, 100), 0.45, 1.368, 999.7},
  };
  for (const Case& k : cases) {
    const ToneCurve curve = k.params.curve();
    SCOPED_TRACE(k.params.peak);
    EXPECT_NEAR(curve.c, k.c, 1e-12);
    // One scale serves the whole table and is compared exactly; the nits follow from it, as in
    // 1.368 × 730.8 = 999.73.
    EXPECT_EQ(curve.scale, 730.8000000000001);
    EXPECT_NEAR(curve(1.0), k.end, 1e-12);
    // An input of 0.214 must land on the middle grey control over 1000 whatever the peak: 50 gives
    // 0.05, 30 gives 0.03.
    EXPECT_NEAR(curve(0.214), k.params.middle_grey / 1000.0, 1e-12);
    EXPECT_NEAR(curve.scale * curve(1.0), k.nits, 0.05);
  }
}

TEST(ToneShaping, GivesTheKernelsExponents) {
  struct Case {
    ToneParams params;
    float strength;
    float contrast;
  };
  const Case cases[] = {
      // Target 999.73 nits, just below 1000.
      {tone(1000, 100, 50, 100), 0.99983f, 1.0f},
      // 292.32 nits whatever the peak: ln(292.32 / 203) / ln(1000 / 203).
      {tone(1000, 100, 50, 0), 0.22868f, 1.0f},
      {tone(4000, 100, 50, 0), 0.22868f, 1.0f},
      // 1461.6 nits is not below 1000: no compression.
      {tone(2000, 100, 50, 100), 1.0f, 1.0f},
      {tone(1000, 200, 50, 100), 0.99983f, 1.25f / 0.85f},
  };
  for (const Case& k : cases) {
    const Shaping s = k.params.shaping();
    EXPECT_NEAR(s.strength, k.strength, 2e-5) << k.params.peak << " " << k.params.strength;
    // Shaping contrast is curve.c relative to its value at contrast 100, so 200 gives 1.25 / 0.85,
    // about 1.47.
    EXPECT_NEAR(s.contrast, k.contrast, 1e-6);
  }
  // Exact, because the loop's tolerance would accept a contrast that is only nearly neutral.
  EXPECT_EQ(tone(1000, 100, 50, 100).shaping().contrast, 1.0f);
}

TEST(ToneParamsEquality, ComparesFloatsAsFloats) {
  ToneParams a = tone(1000, 100, 50, 100);
  ToneParams b = a;
  EXPECT_EQ(a, b);
  b.bt601 = true;
  EXPECT_FALSE(a == b);
  b = a;
  b.saturation = 1.5f;
  EXPECT_FALSE(a == b);
  ToneParams nan = a;
  nan.middle_grey = std::numeric_limits<float>::quiet_NaN();
  // NaN differs from itself, so a bytewise comparison would return true here.
  EXPECT_FALSE(nan == nan);
}

TEST(ToneParamsCheck, RefusesControlsThatAreNotFinite) {
  EXPECT_TRUE(tone(1000, 100, 50, 100).check());
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float v : bad) {
    for (int field = 0; field < 5; ++field) {
      ToneParams t = tone(1000, 100, 50, 100);
      float* fields[] = {&t.peak, &t.contrast, &t.middle_grey, &t.saturation, &t.strength};
      *fields[field] = v;
      auto checked = t.check();
      ASSERT_FALSE(checked) << field;
      EXPECT_EQ(checked.error().text(),
                "Vorelan Auto HDR's picture controls must be finite numbers.");
    }
  }
}

}  // namespace
}  // namespace sheenvale
