#include "keel/core/opt_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using keel::core::OptText;

namespace {

// Absent, present and empty, and present with a text stay three states through copies, moves
// and assignments between any two of them (ASan sees a double free or a leak here).
TEST(OptText, KeepsAbsentEmptyAndTextApartThroughCopiesAndMoves) {
  const std::vector<OptText> states{OptText(), OptText(std::string()), OptText("/v1/a"),
                                    OptText(std::string(100, 'x'))};
  const std::vector<std::optional<std::string>> as{std::nullopt, std::string(),
                                                   std::string("/v1/a"), std::string(100, 'x')};
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(states[i], as[i]);
    EXPECT_EQ(static_cast<std::optional<std::string>>(states[i]), as[i]);
    for (std::size_t j = 0; j < states.size(); ++j) {
      EXPECT_EQ(states[i] == states[j], i == j);
      OptText into = states[j];
      into = states[i];
      EXPECT_EQ(into, as[i]);
      OptText moved = std::move(into);
      EXPECT_EQ(moved, as[i]);
      EXPECT_FALSE(into.has_value());
      into = OptText(states[j]);
      into = std::move(moved);
      EXPECT_EQ(into, as[i]);
    }
  }
  EXPECT_EQ(OptText(std::optional<std::string>(std::string())), std::string());
  EXPECT_EQ(OptText(std::string()).value_or("fallback"), "");
  EXPECT_EQ(OptText().value_or("fallback"), "fallback");
}

// A present empty text is shared between values; changing one through `*`, `->` or `emplace`
// must leave every other empty value empty.
TEST(OptText, ChangingAnEmptyTextLeavesTheOthersEmpty) {
  OptText a(std::string{});
  OptText b(std::string{});
  const OptText c = b;
  *a += "changed";
  b->append("other");
  EXPECT_EQ(a, "changed");
  EXPECT_EQ(b, "other");
  EXPECT_EQ(c, std::string());
  EXPECT_EQ(OptText(std::string()), std::string());
  OptText d(std::string{});
  d.emplace("made");
  EXPECT_EQ(d, "made");
  EXPECT_EQ(*OptText(""), "");
}

}  // namespace
