#include "portwick/token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(HelloGate, TheOldestWaiterGivesWayAndPlacesComeBack) {
  HelloGate gate(2);
  std::vector<std::string> evicted;
  const auto waiter = [&](std::string name) {
    return gate.enter([&evicted, name] { evicted.push_back(name); });
  };
  auto a = waiter("a");
  auto b = waiter("b");
  EXPECT_EQ(gate.waiting(), 2u);
  auto c = waiter("c");  // full: a, the oldest, gives way
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  EXPECT_EQ(gate.waiting(), 2u);
  EXPECT_FALSE(a.leave());  // it had given way already
  EXPECT_TRUE(b.leave());
  EXPECT_FALSE(b.leave());  // a second leave gives nothing back twice
  EXPECT_EQ(gate.waiting(), 1u);
  auto d = waiter("d");  // a free place: nobody gives way
  EXPECT_EQ(evicted.size(), 1u);
  { auto moved = std::move(c); }
  EXPECT_EQ(gate.waiting(), 1u);
  auto e = waiter("e");
  auto f = waiter("f");  // d is the oldest now
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "d"}));
}

}  // namespace
}  // namespace portwick
