#include "keel/core/opt_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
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

// Copies share one text; a change through `*`, `->` or `emplace` reaches only the copy
// changed, and copies made and dropped on several threads at once leave the text whole.
TEST(OptText, CopiesShareATextUntilOneIsChanged) {
  const OptText shared("Reading file details");
  OptText a = shared;
  OptText b;
  b = a;
  EXPECT_EQ(&*std::as_const(a), &*shared);
  EXPECT_EQ(&*std::as_const(b), &*shared);
  *a += " again";
  b->insert(0, "Still ");
  OptText c = shared;
  c.emplace("made");
  EXPECT_EQ(shared, "Reading file details");
  EXPECT_EQ(a, "Reading file details again");
  EXPECT_EQ(b, "Still Reading file details");
  EXPECT_EQ(c, "made");
  OptText only("alone");
  const std::string* before = &*only;
  *only += "!";
  EXPECT_EQ(&*only, before);  // not shared: changed in place

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 10000; ++i) {
        OptText copy = shared;
        OptText moved = std::move(copy);
        if (moved != shared) std::abort();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, "Reading file details");
}

}  // namespace
