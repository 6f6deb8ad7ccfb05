#include "keel/core/library/remap.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace keel::core::library {
namespace {

dto::ItemId item(char c) { return *dto::ItemId::from_hash16(std::string(16, c)); }

TitleParts title(char id, std::string_view parts) {
  TitleParts t{item(id), {}};
  for (char c : parts) t.second.insert(*dto::PartId::from_hash16(std::string(16, c)));
  return t;
}

TEST(Remap, Table) {
  struct Case {
    std::vector<TitleParts> old_titles;
    std::vector<TitleParts> new_titles;
    std::map<dto::ItemId, dto::ItemId> moved;
    std::set<dto::ItemId> gone;
  } cases[] = {
      // Nothing changed id.
      {{title('a', "pq"), title('b', "r")}, {title('a', "pq"), title('b', "r")}, {}, {}},
      // A (p1, p2) continues as X; B kept its id.
      {{title('a', "pq"), title('b', "r")},
       {title('x', "pq"), title('b', "r")},
       {{item('a'), item('x')}},
       {}},
      // A split into two titles: gone.
      {{title('a', "pq")}, {title('x', "p"), title('y', "q")}, {}, {item('a')}},
      // Empty part sets never match, even each other.
      {{title('a', "")}, {title('x', "")}, {}, {item('a')}},
      // Nothing new: every old id is gone.
      {{title('a', "p"), title('b', "q")}, {}, {}, {item('a'), item('b')}},
      // Equal new sets: the later entry wins.
      {{title('a', "p")}, {title('x', "p"), title('y', "p")}, {{item('a'), item('y')}}, {}},
  };
  for (const Case& c : cases) {
    const RemapResult r = remap_item_keys(c.old_titles, c.new_titles);
    EXPECT_EQ(r.moved, c.moved);
    EXPECT_EQ(r.gone, c.gone);
  }
}

}  // namespace
}  // namespace keel::core::library
