/*
 * Checks evaluate, which works out postfix size expressions of hook shaders against a map of named
 * texture sizes, through one table of texts and results.
 */
#include "sheenvale/shaders/expression.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sheenvale {
namespace {

TEST(Expression, EvaluatesTheTableOfCases) {
  const SizeMap sizes = {{"HOOKED", {1920, 1080}}, {"OUTPUT", {3840, 2160}}, {"half", {960, 540}}};
  struct Case {
    std::string text;
    double value;
  };
  // Nothing here is an error. A missing operand counts as 0, so "7 -" is 0 - 7 and "!" alone is 1;
  // unknown names and operators, and division by zero, give 0. With values left over, the last one
  // is the result.
  const std::vector<Case> cases = {
      {"HOOKED.w 2 *", 3840},
      {"OUTPUT.height", 2160},
      {"OUTPUT.h HOOKED.h /", 2},
      {"half.width", 960},
      {"missing.w", 0},
      {"HOOKED.wide", 0},
      {"HOOKED.hx.w", 1080},
      {"2 0 /", 0},
      {"3 2 -", 1},
      {"3 2 >", 1},
      {"3 2 <", 0},
      {"2 2 =", 1},
      {"2 3 =", 0},
      {"!", 1},
      {"5 !", 0},
      {"0 !", 1},
      {"1 2 3", 3},
      {"", 0},
      {"   ", 0},
      {"2 3 %", 0},
      {"4 %", 0},
      {"+", 0},
      {"7 -", -7},
      {"1.5  2 *", 3},
      {".5 2 *", 1},
      {"HOOKED.w OUTPUT.w <", 1},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(evaluate(c.text, sizes), c.value) << c.text;
}

}  // namespace
}  // namespace sheenvale
