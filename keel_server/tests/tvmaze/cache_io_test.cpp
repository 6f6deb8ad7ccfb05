/*
 * Drives the TvmazeCache through its entries and its file alone, with no service and no executors
 * behind it. Each test makes a Rig with its own temporary directory, so nothing carries over
 * between tests. A cache made a second time on the same Rig reads what the first one saved, which
 * is how a restart is played. Times are plain millisecond numbers given by the test, so periods of
 * days are checked without waiting.
 */
#include <gtest/gtest.h>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/tvmaze/cache.hpp"

namespace keel::server::jellyfin::tvmaze {
namespace {

// One day in milliseconds: 24 * 3,600 * 1,000.
constexpr std::int64_t kDay = 86'400'000;

struct Rig {
  core::testing::TempDir dir{"keel-tvmaze-"};
  std::shared_ptr<const core::FileSystemView> fs = std::make_shared<core::OsFileSystem>();

  // The executors are left empty, so a test here must not hand look_up a show that is due.
  std::shared_ptr<TvmazeCache> make() {
    return TvmazeCache::make(dir.path(), dir / "cache", TvmazeSeams{fs, {}, {}});
  }
  // Call it before make(), so that the new cache finds the text.
  void write(std::string_view text) { dir.write_file("tvmaze.json", text); }
};

// The quotes in the summary need escaping in the file, and the second episode is nearly empty, so
// a round trip covers both. The summary holds the only space in these texts, which
// SurvivesARestart relies on.
OnlineShow a_show() {
  OnlineShow s;
  s.url = "https://www.tvmaze.com/shows/7/x";
  s.name = "X";
  s.summary = "Sum \"quoted\"";
  s.rating = 8.5;
  s.tvdb = 12;
  s.episodes = {{1, 1u, "Pilot", {}, "2010-01-01", {}}, {0, {}, {}, {}, {}, {}}};
  return s;
}

TEST(TvmazeCache, DueRule) {
  Rig rig;
  auto cache = rig.make();
  const std::int64_t now = 100 * kDay;
  // A found show is good for 30 days and a "none found" entry for 7. Both are placed exactly at
  // the end of their period: not due at `now`, due one millisecond later.
  cache->insert("fs_show", Entry{a_show(), now - 30 * kDay});
  cache->insert("fs_none", Entry{std::nullopt, now - 7 * kDay});
  // A check time that lies ahead of the clock, as after the clock was set back, does not make the
  // entry due.
  cache->insert("fs_future", Entry{std::nullopt, now + kDay});
  struct Case {
    const char* key;
    std::int64_t now;
    bool due;
  };
  const Case cases[] = {
      {"fs_show", now, false},    {"fs_show", now + 1, true}, {"fs_none", now, false},
      {"fs_none", now + 1, true}, {"fs_future", now, false},  {"fs_unknown", now, true},
  };
  for (const auto& c : cases) EXPECT_EQ(cache->due(c.key, c.now), c.due) << c.key << " " << c.now;
  EXPECT_FALSE(cache->show("fs_none"));
  ASSERT_TRUE(cache->show("fs_show"));
  EXPECT_EQ(*cache->show("fs_show"), a_show());
}

// Readers share the cached show: every read of a key hands out the one show, and a newer
// entry replaces it for later readers while earlier ones keep what they read.
TEST(TvmazeCache, ReadersShareOneShowThatAnInsertReplaces) {
  Rig rig;
  auto cache = rig.make();
  cache->insert("fs_a", Entry{a_show(), 5});
  const auto first = cache->show("fs_a");
  ASSERT_TRUE(first);
  // Compares the addresses, not the contents: a copy made per read would fail here.
  EXPECT_EQ(cache->show("fs_a").get(), first.get());
  OnlineShow renamed = a_show();
  renamed.name = "Renamed";
  cache->insert("fs_a", Entry{renamed, 6});
  const auto second = cache->show("fs_a");
  ASSERT_TRUE(second);
  // `first` still holds the old show, so its address cannot have been reused and the comparison
  // means something.
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(*second, renamed);
  EXPECT_EQ(*first, a_show());
  // An entry without a show also replaces a found one.
  cache->insert("fs_a", Entry{std::nullopt, 7});
  EXPECT_FALSE(cache->show("fs_a"));
}

TEST(TvmazeCache, SurvivesARestart) {
  Rig rig;
  auto cache = rig.make();
  cache->insert("fs_a", Entry{a_show(), 5});
  cache->insert("fs_b", Entry{std::nullopt, -3});
  cache->save();
  EXPECT_TRUE(std::filesystem::exists(rig.dir / "tvmaze.json"));
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "tvmaze.json.tmp"));
  // The first blank or newline of the whole file must be the one after "Sum", three characters
  // past the S. White space between members before it would move the first hit forward.
  const std::string text = core::testing::slurp(rig.dir / "tvmaze.json");
  // No white space outside the texts.
  EXPECT_EQ(text.find_first_of(" \n"), text.find("Sum ") + 3) << text;
  EXPECT_NE(text.find(R"("fs_b":{"show":null,"checked_ms":-3})"), std::string::npos) << text;

  auto again = rig.make();
  EXPECT_EQ(again->size(), 2u);
  ASSERT_TRUE(again->show("fs_a"));
  EXPECT_EQ(*again->show("fs_a"), a_show());
  // The check time -3 came back with its sign: exactly 7 days after it the entry is still within
  // its period.
  EXPECT_FALSE(again->due("fs_b", -3 + 7 * kDay));
}

TEST(TvmazeCache, ReadsTheFileForms) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t entries;
  };
  // In the array form an entry is [show, checked_ms] and a show lists its values by position: the
  // sixth, 7, is the rating and [2,3] is season 2, number 3. One bad entry makes the whole file
  // count as damaged, hence 0 entries.
  const Case cases[] = {
      {"array forms and unknown members",
       R"({"fs_a":[["u","n",null,null,null,7,null,null,null,[[2,3]]],9],
           "fs_b":{"checked_ms":1,"extra":true}})",
       2},
      {"a key given twice: the later wins", R"({"fs_a":{"checked_ms":1},"fs_a":{"checked_ms":2}})",
       1},
      {"an episode without season",
       R"({"fs_a":{"show":{"url":"u","name":"n","episodes":[{}]},"checked_ms":1}})", 0},
      {"a show without url", R"({"fs_a":{"show":{"name":"n","episodes":[]},"checked_ms":1}})", 0},
      {"no checked_ms", R"({"fs_a":{"show":null}})", 0},
      {"a member twice in a record", R"({"fs_a":{"checked_ms":1,"checked_ms":2}})", 0},
      {"a fractional season",
       R"({"fs_a":{"show":{"url":"u","name":"n","episodes":[{"season":1.5}]},"checked_ms":1}})", 0},
      {"trailing text", R"({"fs_a":{"checked_ms":1}} x)", 0},
      {"not JSON", "tvmaze", 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.write(c.text);
    EXPECT_EQ(rig.make()->size(), c.entries) << c.name;
    // A damaged file is set aside, not overwritten by the next save.
    if (c.entries == 0) {
      // The dot at the end of the prefix keeps tvmaze.json itself from matching; only a file with
      // a further suffix counts.
      bool kept = false;
      for (const auto& e : std::filesystem::directory_iterator(rig.dir.path())) {
        kept = kept || e.path().filename().string().starts_with("tvmaze.json.");
      }
      EXPECT_TRUE(kept) << c.name;
    }
  }
  // The count above does not show that the positions were read correctly, so the values are
  // compared here.
  Rig rig;
  rig.write(R"({"fs_a":[["u","n",null,null,null,7,null,null,null,[[2,3]]],9]})");
  const auto show = rig.make()->show("fs_a");
  ASSERT_TRUE(show);
  EXPECT_EQ(show->rating, 7.0);
  EXPECT_EQ(show->episodes, (std::vector<OnlineEpisode>{{2, 3u, {}, {}, {}, {}}}));
}

TEST(TvmazeCache, KeepsEntriesOfShowsThatAreGone) {
  Rig rig;
  auto cache = rig.make();
  cache->insert("fs_kept", Entry{a_show(), 10});
  cache->insert("fs_gone", Entry{a_show(), 10});
  cache->insert("fs_none", Entry{std::nullopt, 10});
  // Nothing is due, so no run starts; the show that left the library keeps its entry.
  TvmazeCache::look_up(cache, {LookupRequest{"fs_kept", "X", {}, {}, false}}, 11);
  // An empty list of requests must not clear the cache either.
  TvmazeCache::look_up(cache, {}, 11);
  EXPECT_EQ(cache->size(), 3u);
  ASSERT_TRUE(cache->show("fs_gone"));
  EXPECT_EQ(*cache->show("fs_gone"), a_show());
  EXPECT_FALSE(cache->running());
  // When it comes back, it is not due before its period is over.
  EXPECT_FALSE(cache->due("fs_gone", 10 + 30 * kDay));
  EXPECT_FALSE(cache->due("fs_none", 10 + 7 * kDay));

  // And the entries outlive a restart in which the show is not asked for.
  cache->save();
  const auto reread = rig.make();
  EXPECT_EQ(reread->size(), 3u);
  ASSERT_TRUE(reread->show("fs_gone"));
  EXPECT_EQ(*reread->show("fs_gone"), a_show());
}

}  // namespace
}  // namespace keel::server::jellyfin::tvmaze
