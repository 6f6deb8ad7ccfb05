#include "keel/core/library/part_ref_index.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>

namespace keel::core::library {
namespace {

struct Part {
  std::string id;
};
struct Title {
  int n = 0;
};
using Index = PartRefIndex<Part, Title>;

// Many inserts, replacements and erases in a seeded order, checked after every step against a
// plain map: removed entries inside a run of collisions, their room taken again, growth and
// shrinking. Ids are drawn from a small pool so that the same id comes back often.
TEST(PartRefIndex, AgreesWithAMapThroughGrowthRemovalAndShrinking) {
  std::mt19937 rng(7);
  std::deque<Part> parts;  // addresses stay put
  std::deque<Title> titles;
  for (int i = 0; i < 600; ++i) parts.push_back({"p_" + std::to_string(i * 7919 % 1000)});
  for (int i = 0; i < 5; ++i) titles.push_back({i});
  Index index;
  std::unordered_map<std::string, std::pair<Part*, Title*>> want;
  std::size_t most_slots = 0;
  for (int step = 0; step < 20000; ++step) {
    // A first phase that mostly adds, then one that mostly takes away.
    const bool adding = step < 10000 ? rng() % 4 != 0 : rng() % 8 == 0;
    Part& p = parts[rng() % parts.size()];
    Title* t = &titles[rng() % titles.size()];
    // Half the erases name the title that holds the part, the rest most likely another.
    if (auto it = want.find(p.id); !adding && it != want.end() && rng() % 2 == 0) {
      t = it->second.second;
    }
    if (adding) {
      index.insert(p, *t);
      want[p.id] = {&p, t};
    } else {
      index.erase(p.id, *t);
      if (auto it = want.find(p.id); it != want.end() && it->second.second == t) want.erase(it);
    }
    most_slots = std::max(most_slots, index.slot_count());
    ASSERT_EQ(index.size(), want.size()) << step;
    if (step % 97 == 0) {
      for (const Part& q : parts) {
        const auto* found = index.find(q.id);
        const auto it = want.find(q.id);
        ASSERT_EQ(found != nullptr, it != want.end()) << q.id << " at " << step;
        if (found != nullptr) {
          EXPECT_EQ(found->part, it->second.first);
          EXPECT_EQ(found->title, it->second.second);
        }
      }
    }
  }
  // Well under a slot per possible id at its largest; most of it given back at the end.
  EXPECT_LE(most_slots, 4096u);
  EXPECT_LT(index.slot_count(), most_slots);
}

TEST(PartRefIndex, AnEntryIsReplacedByIdAndErasedOnlyForItsOwnTitle) {
  Part a{"p_a"}, a_again{"p_a"}, b{"p_b"};
  Title one, two;
  Index index;
  EXPECT_EQ(index.find("p_a"), nullptr);  // nothing yet, no table either
  index.erase("p_a", one);
  index.insert(a, one);
  index.insert(b, one);
  // The same id from another title (its part moved): one entry, the newest.
  index.insert(a_again, two);
  ASSERT_EQ(index.size(), 2u);
  ASSERT_NE(index.find("p_a"), nullptr);
  EXPECT_EQ(index.find("p_a")->part, &a_again);
  EXPECT_EQ(index.find("p_a")->title, &two);
  // The title it left cannot take it away.
  index.erase("p_a", one);
  EXPECT_NE(index.find("p_a"), nullptr);
  index.erase("p_a", two);
  EXPECT_EQ(index.find("p_a"), nullptr);
  EXPECT_EQ(index.find("p_b")->title, &one);
  EXPECT_EQ(index.size(), 1u);
}

}  // namespace
}  // namespace keel::core::library
