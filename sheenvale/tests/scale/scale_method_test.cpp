/*
 * Covers how a typed name becomes a ScaleMethod with its display text, and how ScaleTiming turns
 * summed milliseconds into means that reset once taken.
 */
#include "sheenvale/scale/scale_method.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheenvale/scale/picture_scaler.hpp"

namespace sheenvale {
namespace {

TEST(ScaleMethod, ParsesUserFacingNames) {
  struct Case {
    std::string name;
    ScaleMethod method;
    std::string text;
  };
  // Known names match in any letter case and come out in one spelling. Anything else becomes a
  // hook with its case kept, including neural-huge, whose prefix alone does not make it a neural
  // method.
  const std::vector<Case> cases = {
      {"neural-high", ScaleMethod::neural("neural-high"), "neural-high, Neural Engine"},
      {"Neural-HIGH", ScaleMethod::neural("neural-high"), "neural-high, Neural Engine"},
      {"neural-hb-student", ScaleMethod::neural("neural-hb-student"),
       "neural-hb-student, Neural Engine"},
      {"FSRCNNX8", ScaleMethod::hook("FSRCNNX_x2_8-0-4-1"), "FSRCNNX_x2_8-0-4-1"},
      {"fsrcnnx", ScaleMethod::hook("FSRCNNX_x2_8-0-4-1"), "FSRCNNX_x2_8-0-4-1"},
      {"ravu", ScaleMethod::hook("ravu-lite-ar-r3"), "ravu-lite-ar-r3"},
      {"RAVU-lite", ScaleMethod::hook("ravu-lite-ar-r3"), "ravu-lite-ar-r3"},
      {"stretch", ScaleMethod::bilinear(), "bilinear"},
      {"Bilinear", ScaleMethod::bilinear(), "bilinear"},
      {"catmull-rom", ScaleMethod::bicubic(), "bicubic (Catmull-Rom)"},
      {"bicubic", ScaleMethod::bicubic(), "bicubic (Catmull-Rom)"},
      {"My-Shader", ScaleMethod::hook("My-Shader"), "My-Shader"},
      {"neural-huge", ScaleMethod::hook("neural-huge"), "neural-huge"},
      {"", ScaleMethod::hook(""), ""},
  };
  for (const Case& c : cases) {
    ScaleMethod m = ScaleMethod::parse(c.name);
    EXPECT_EQ(m, c.method) << c.name;
    EXPECT_EQ(m.description(), c.text) << c.name;
  }
  // Equality covers both the name and the kind of method.
  EXPECT_NE(ScaleMethod::hook("a"), ScaleMethod::hook("b"));
  EXPECT_NE(ScaleMethod::hook("a"), ScaleMethod::neural("a"));
}

TEST(ScaleTiming, MeansSinceTheLastTakeAndThenZero) {
  ScaleTiming t;
  EXPECT_EQ(t.take_ms(true), 0);
  EXPECT_EQ(t.take_both(), std::make_pair(0.0, 0.0));
  // Two sums of milliseconds and the number of calls; true selects the second sum, 9 / 3 = 3.
  t = {6, 9, 3};
  EXPECT_EQ(t.take_ms(true), 3);
  // Taking one mean clears the other as well, so the values are set again before each further
  // take.
  EXPECT_EQ(t.take_ms(false), 0);
  t = {6, 9, 3};
  EXPECT_EQ(t.take_ms(false), 2);
  t = {6, 9, 3};
  EXPECT_EQ(t.take_both(), std::make_pair(2.0, 3.0));
  EXPECT_EQ(t.calls, 0);
  EXPECT_EQ(t.gpu_ms, 0);
  // With no calls the mean is 0 instead of a division by zero.
  t = {5, 5, 0};
  EXPECT_EQ(t.take_ms(true), 0);
}

}  // namespace
}  // namespace sheenvale
