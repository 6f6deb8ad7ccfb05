/*
 * Compares FlatMap with std::map over short series of changes, then checks iterators, lookups and
 * copies directly. Because std::map iterates in key order, the comparison also demands that
 * FlatMap keeps its entries sorted, whatever order they were added in.
 */
#include "keel/core/library/flat_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "keel/core/library/job_request.hpp"

namespace keel::core::library {
namespace {

using Map = FlatMap<JobKind, std::string>;

// Copies the entries in iteration order, so that a comparison covers order as well as content.
std::vector<std::pair<JobKind, std::string>> entries(const Map& m) { return {m.begin(), m.end()}; }

// Whatever the order of the changes, the map reads like a std::map given the same changes.
TEST(FlatMapTest, AgreesWithStdMap) {
  struct Step {
    char op;  // 'a' insert_or_assign, 'i' operator[], 'e' erase by key
    JobKind kind;
    const char* text;
  };
  // The cases cover keys added out of order, one key assigned twice, an erase among other entries,
  // an erase from an empty map, and a key added again after its erase.
  const std::vector<std::vector<Step>> cases = {
      {{'a', JobKind::Audio, "a"}, {'a', JobKind::Plan, "p"}, {'a', JobKind::Thumb, "t"}},
      {{'a', JobKind::Probe, "1"}, {'a', JobKind::Probe, "2"}},
      {{'i', JobKind::Detect, "d"}, {'a', JobKind::Plan, "p"}, {'e', JobKind::Detect, ""}},
      {{'e', JobKind::Audio, ""}},
      {{'a', JobKind::Thumb, "t"}, {'e', JobKind::Thumb, ""}, {'i', JobKind::Thumb, "again"}},
  };
  for (const auto& steps : cases) {
    Map flat;
    std::map<JobKind, std::string> want;
    for (const Step& s : steps) {
      switch (s.op) {
        case 'a':
          // second tells whether the key was new: in the second case Probe gives true for "1" and
          // false for "2", and both maps must agree.
          EXPECT_EQ(flat.insert_or_assign(s.kind, s.text).second,
                    want.insert_or_assign(s.kind, s.text).second);
          break;
        case 'i':
          // operator[] first adds an empty value for a missing key, which the assignment then
          // fills.
          flat[s.kind] = s.text;
          want[s.kind] = s.text;
          break;
        default:
          // Erasing by key returns the number of entries removed; in the fourth case both maps
          // return 0.
          EXPECT_EQ(flat.erase(s.kind), want.erase(s.kind));
      }
    }
    EXPECT_EQ(entries(flat),
              (std::vector<std::pair<JobKind, std::string>>(want.begin(), want.end())));
    EXPECT_EQ(flat.size(), want.size());
    EXPECT_EQ(flat.empty(), want.empty());
    // Goes over keys that were not added as well, so a false hit would show.
    for (JobKind k :
         {JobKind::Plan, JobKind::Probe, JobKind::Detect, JobKind::Thumb, JobKind::Audio}) {
      EXPECT_EQ(flat.contains(k), want.contains(k));
    }
  }
}

TEST(FlatMapTest, FindEraseAndAt) {
  Map m{{JobKind::Thumb, "t"}, {JobKind::Plan, "p"}};
  auto it = m.find(JobKind::Plan);
  ASSERT_NE(it, m.end());
  EXPECT_EQ(it->second, "p");
  // Erasing can move the later entries, so the old iterator is replaced by the returned one, which
  // points to the entry after Plan.
  it = m.erase(it);
  ASSERT_NE(it, m.end());
  EXPECT_EQ(it->first, JobKind::Thumb);
  EXPECT_EQ(m.find(JobKind::Plan), m.end());
  EXPECT_EQ(m.at(JobKind::Thumb), "t");
  // at must throw for a missing key and not add it as operator[] does.
  EXPECT_THROW((void)m.at(JobKind::Audio), std::out_of_range);
  it = m.erase(m.begin());
  EXPECT_EQ(it, m.end());
  EXPECT_TRUE(m.empty());
  // A map emptied by erasing must equal one that was never filled.
  EXPECT_EQ(m, Map{});
}

// One pointer, and copies are whole and independent of the map they came from.
TEST(FlatMapTest, CopiesAreIndependent) {
  EXPECT_EQ(sizeof(Map), sizeof(void*));
  Map m{{JobKind::Thumb, "t"}};
  Map copy = m;
  // Both sides change after the copy: the copy gains Plan and the source loses Thumb, and neither
  // may see the other's change.
  copy[JobKind::Plan] = "p";
  m.erase(JobKind::Thumb);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.at(JobKind::Thumb), "t");
  m = copy;
  EXPECT_EQ(m, copy);
  Map empty;
  // Assigning an empty map has to drop the old entries, while copy, the earlier source, keeps its
  // two.
  m = empty;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(copy.size(), 2u);
  Map moved = std::move(copy);
  EXPECT_EQ(moved.size(), 2u);
}

}  // namespace
}  // namespace keel::core::library
