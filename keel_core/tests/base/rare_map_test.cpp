#include "keel/core/rare_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace keel::core {
namespace {

using Map = RareMap<std::string, int>;

// Empty or not, it reads like the map it was given; copies are its own; an empty map given to
// it leaves it empty (no block behind it).
TEST(RareMap, ReadsLikeTheMapItHoldsAndCopiesAreItsOwn) {
  Map none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.find("a"), none.end());
  EXPECT_FALSE(none.contains("a"));
  EXPECT_EQ(none.begin(), none.end());

  Map some = std::map<std::string, int>{{"b", 2}, {"a", 1}};
  ASSERT_EQ(some.size(), 2u);
  ASSERT_NE(some.find("a"), some.end());
  EXPECT_EQ(some.find("a")->second, 1);
  EXPECT_TRUE(some.contains("b"));
  EXPECT_FALSE(some.contains("c"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : some) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

  Map copy = some;
  some = std::map<std::string, int>{{"z", 26}};
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_TRUE(copy.contains("a"));
  EXPECT_FALSE(copy == some);
  EXPECT_TRUE(some.contains("z"));

  some = std::map<std::string, int>{};
  EXPECT_TRUE(some.empty());
  EXPECT_TRUE(some == none);
}

}  // namespace
}  // namespace keel::core
