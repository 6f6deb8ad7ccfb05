#include "keel/core/library/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace keel::core::library {
namespace {

dto::PartId part(char c) { return *dto::PartId::from_hash16(std::string(16, c)); }
dto::ItemId item(char c) { return *dto::ItemId::from_hash16(std::string(16, c)); }

std::vector<ProgressPart> parts(std::string_view ids, std::optional<double> each = 100.0) {
  std::vector<ProgressPart> out;
  for (char c : ids) out.push_back({part(c), each});
  return out;
}

dto::ProgressRecord record(std::string_view ids, double position) {
  dto::ProgressRecord r;
  r.position_sec = position;
  for (char c : ids) r.part_ids.push_back(part(c));
  return r;
}

TEST(ProgressFit, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string_view title;
    std::optional<double> duration;
    std::string_view record;
    double position;
    bool fits;
  } cases[] = {
      {"abc", 100.0, "", 0, false},            // no parts named
      {"abc", 100.0, "abx", 150, true},        // position in b; a, b are the first parts
      {"abc", 100.0, "ac", 150, false},        // position in c, but the second part is b
      {"ab", 100.0, "ab", 500, true},          // beyond both
      {"ab", 100.0, "ba", 500, false},         // order differs
      {"ab", std::nullopt, "ab", 10, true},    // unmeasured: exact first parts
      {"abc", std::nullopt, "ab", 10, true},   // exact prefix
      {"ab", std::nullopt, "abc", 10, false},  // more parts than the title
      {"ab", std::nullopt, "b", 10, false},    // not a prefix
      {"abc", 100.0, "ab", nan, true},         // NaN falls through to the exact rule
      {"abc", -0.0, "a", 0, true},             // -0 counts as 0; exact rule
      {"abc", 100.0, "a", 50, true},           // position in the first part
      {"xbc", 100.0, "abc", 50, false},        // the played part is not the title's first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_fits(record(c.record, c.position), parts(c.title, c.duration)), c.fits)
        << c.title << " / " << c.record << " @ " << c.position;
  }
}

TEST(ProgressStore, PutStoresWithItsOwnTimeAndReportsEachChange) {
  ProgressStore store;
  auto r = record("ab", 20);
  r.updated_ms = 1;
  EXPECT_FALSE(store.put(item('a'), parts("ab"), r, 500));
  EXPECT_EQ(store.items().at(item('a')).updated_ms, 500);
  EXPECT_FALSE(store.put(item('a'), parts("ab"), r, 600));  // stored again: a change again
  EXPECT_EQ(store.items().at(item('a')).updated_ms, 600);
  EXPECT_TRUE(store.put(item('a'), parts("ab"), record("", 1), 700));  // unfit: kept as it was
  EXPECT_EQ(store.items().at(item('a')).updated_ms, 600);
}

TEST(ProgressStore, ReconcileDropsVanishedAndUnfitTitles) {
  ProgressStore store;
  ASSERT_FALSE(store.put(item('a'), parts("ab"), record("ab", 150), 1));
  ASSERT_FALSE(store.put(item('b'), parts("c"), record("c", 1), 1));
  // A title the store does not hold changes nothing.
  EXPECT_FALSE(store.reconcile(std::vector<ProgressTitle>{
      {item('a'), parts("ab")}, {item('b'), parts("c")}, {item('z'), parts("z")}}));
  // Title a lost its first part: its position goes; b is not listed: goes too.
  EXPECT_TRUE(store.reconcile(std::vector<ProgressTitle>{{item('a'), parts("b")}}));
  EXPECT_TRUE(store.empty());
  ASSERT_FALSE(store.put(item('a'), parts("ab"), record("ab", 1), 1));
  EXPECT_TRUE(store.reconcile({}));
  EXPECT_TRUE(store.empty());
  EXPECT_FALSE(store.drop_item(item('a')));
}

}  // namespace
}  // namespace keel::core::library
