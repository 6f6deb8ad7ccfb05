/*
 * Checks the key under which thumbnails are cached: which spellings of a path are the same key,
 * whether the hash agrees, and which entries are offered for eviction. The cases are tried
 * directly and then through `unordered_map`, which needs equality and hash to match.
 */
#include "keel/gui/thumbs/thumb_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

namespace keel::gui::thumbs {
namespace {

TEST(ThumbKey, PathsCompareByComponent) {
  struct Case {
    ThumbKey a, b;
    bool same;
  } cases[] = {
      {{"/cache/thumbs/a.jpg", "poster", 0}, {"/cache//thumbs/a.jpg", "poster", 0}, true},
      {{"/cache/thumbs", "poster", 0}, {"/cache/thumbs/", "poster", 0}, true},
      {{"//cache///thumbs//", "", 0}, {"/cache/thumbs", "", 0}, true},
      {{"cache/a.jpg", "", 0}, {"/cache/a.jpg", "", 0}, false},  // rooted or not
      {{"/cache/ab.jpg", "", 0}, {"/cache/a/b.jpg", "", 0}, false},
      {{"/cache/a.jpg", "poster", 0}, {"/cache/a.jpg", "Poster", 0}, false},
      {{"/cache/a.jpg", "poster", 0}, {"/cache/a.jpg", "poster", 1}, false},
      {{"", "", 0}, {"", "", 0}, true},
  };
  const ThumbKeyHash hash;
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.same) << c.a.path << " vs " << c.b.path;
    // Only equal keys must share a hash; different keys may collide, so nothing is asked of them.
    if (c.same) {
      EXPECT_EQ(hash(c.a), hash(c.b)) << c.a.path << " vs " << c.b.path;
    }
  }
}

TEST(ThumbKey, ADoubledSeparatorIsTheSameCacheEntry) {
  std::unordered_map<ThumbKey, int, ThumbKeyHash> cache;
  cache[{"/cache/thumbs/a.jpg", "poster", 2}] = 1;
  // Finds the entry made above and overwrites it, which leaves one entry with the value 2. With a
  // hash that differed by spelling there could be two.
  cache[{"/cache//thumbs/a.jpg", "poster", 2}] = 2;
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.begin()->second, 2);
}

TEST(ThumbKey, OnlyEntriesWithATextureAreCandidates) {
  struct Entry {
    std::optional<unsigned> texture;
    std::uint64_t last_use;
  };
  std::unordered_map<ThumbKey, Entry, ThumbKeyHash> cache{
      {{"/t/a.jpg", "", 0}, {7u, 30}},
      {{"/t/b.jpg", "", 0}, {std::nullopt, 10}},  // still loading: nothing to release
      {{"/t/c.jpg", "", 1}, {9u, 20}},
  };
  // The callback returns the last use of an entry, or nothing to keep it off the list.
  auto list = eviction_candidates(cache, [](const Entry& e) -> std::optional<std::uint64_t> {
    if (!e.texture) return std::nullopt;
    return e.last_use;
  });
  // An `unordered_map` has no fixed order, so the list is sorted before it is compared.
  std::sort(list.begin(), list.end(),
            [](const auto& x, const auto& y) { return x.last_use < y.last_use; });
  ASSERT_EQ(list.size(), 2u);
  // Entry b has the lowest stamp, 10, and would come first if entries without a texture were not
  // left out.
  EXPECT_EQ(list[0].last_use, 20u);
  EXPECT_EQ(list[0].key, (ThumbKey{"/t/c.jpg", "", 1}));
  EXPECT_EQ(list[1].last_use, 30u);
  EXPECT_EQ(list[1].key, (ThumbKey{"/t/a.jpg", "", 0}));
}

}  // namespace
}  // namespace keel::gui::thumbs
