#include "portwick/token.hpp"

#include <gtest/gtest.h>

#include <set>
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

TEST(HelloGate, SilentWaitersPastTheGraceGiveWayFirstAndPlacesComeBack) {
  using namespace std::chrono_literals;
  HelloGate gate({.capacity = 2, .ceiling = 4, .grace = 1s});
  const auto t0 = HelloGate::Clock::time_point{} + 100s;
  std::vector<std::string> evicted;
  std::set<std::string> heard;
  const auto waiter = [&](std::string name, HelloGate::Clock::duration at) {
    return gate.enter({[&evicted, name] { evicted.push_back(name); },
                       [&heard, name] { return heard.contains(name); }},
                      t0 + at);
  };
  auto a = waiter("a", 0s);
  auto b = waiter("b", 0s);
  heard.insert("b");
  // Full, but a has been silent for less than the grace: nobody gives way yet.
  auto c = waiter("c", 500ms);
  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(gate.waiting(), 3u);
  // a is silent past the grace now.
  auto d = waiter("d", 1s);
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  EXPECT_FALSE(a.leave());  // it had given way already
  auto e = waiter("e", 1200ms);
  EXPECT_EQ(evicted.size(), 1u);
  // At the ceiling the oldest silent one goes whatever its age; b, heard, is older.
  auto f = waiter("f", 1300ms);
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(gate.waiting(), 4u);
  // With every waiter heard, the oldest of all gives way at the ceiling.
  heard.insert({"d", "e", "f"});
  auto g = waiter("g", 1400ms);
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_FALSE(b.leave());
  EXPECT_TRUE(d.leave());
  EXPECT_FALSE(d.leave());  // a second leave gives nothing back twice
  EXPECT_EQ(gate.waiting(), 3u);
  { auto moved = std::move(e); }
  EXPECT_EQ(gate.waiting(), 2u);
  // Full again, but f is heard and g still within its grace.
  auto h = waiter("h", 1500ms);
  EXPECT_EQ(evicted.size(), 3u);
}

}  // namespace
}  // namespace portwick
