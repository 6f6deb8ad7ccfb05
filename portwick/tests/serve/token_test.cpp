#include "portwick/token.hpp"

#include <gtest/gtest.h>

#include "portwick/hello_gate.hpp"

namespace portwick {
namespace {

TEST(Token, MatchesOnlyTheSameBytes) {
  const Token token(std::string("abc\0def", 7));
  struct Case {
    std::string candidate;
    bool match;
  };
  const Case cases[] = {
      {std::string("abc\0def", 7), true},   {"abc", false}, {std::string("abc\0de", 6), false},
      {std::string("abc\0defg", 8), false}, {"", false},    {std::string("abc\0deF", 7), false},
      {std::string("xbc\0def", 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(token.matches(c.candidate), c.match) << c.candidate;
}

TEST(HelloGate, GivesAtMostItsCapacityAndTakesPlacesBack) {
  HelloGate gate(2);
  auto a = gate.try_enter();
  auto b = gate.try_enter();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate.try_enter());
  EXPECT_EQ(gate.waiting(), 2u);
  a->release();
  a->release();  // a second release gives nothing back twice
  EXPECT_EQ(gate.waiting(), 1u);
  auto c = gate.try_enter();
  ASSERT_TRUE(c);
  EXPECT_FALSE(gate.try_enter());
  { auto moved = std::move(*b); }
  EXPECT_EQ(gate.waiting(), 1u);
}

}  // namespace
}  // namespace portwick
