// The pure pieces of the browsing routes: the Plex sort text, paging, merging upstream items,
// the kept folder pages against the plain folder list, similar titles, parents and kinds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jellyfin/folders/door_fixture.hpp"
#include "keel/server/jellyfin/ancestors.hpp"
#include "keel/server/jellyfin/detail.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/folder_pages.hpp"
#include "keel/server/jellyfin/items.hpp"
#include "keel/server/jellyfin/persons.hpp"
#include "keel/server/jellyfin/similar.hpp"

namespace keel::server::jellyfin {
namespace {

// The parse result is dereferenced unchecked, so a test may pass only text that parses as a query.
// Empty text is allowed, and many cases use it to see the defaults.
QueryMap q(std::string_view text) { return *QueryMap::parse(text); }

// Parameter names match in any case, but values do not: "Runtime" sorts by duration while
// "runtime" falls back to titleSort, and "Descending" or "Desc" turn the order while "descending"
// does not. The direction goes to the first sort key alone, so DateCreated,SortName descending
// gives "addedAt:desc,titleSort". Random takes no direction.
TEST(PlexSort, FromSortByAndSortOrder) {
  const struct {
    const char* query;
    // Changes the answer for DateLastContentAdded only: a show sorts by the date of its episodes,
    // a film by its own.
    bool series;
    const char* sort;
  } cases[] = {
      {"", false, "titleSort"},
      {"SortBy=SortName", false, "titleSort"},
      {"SortBy=SortName&SortOrder=Descending", false, "titleSort:desc"},
      {"SortBy=SortName&SortOrder=descending", false, "titleSort"},
      {"SortBy=Random&SortOrder=Descending", false, "random"},
      {"SortBy=DateCreated,SortName&SortOrder=Descending", false, "addedAt:desc,titleSort"},
      {"SortBy=DateLastContentAdded", true, "episode.addedAt,titleSort"},
      {"SortBy=DateLastContentAdded", false, "addedAt,titleSort"},
      {"SortBy=Runtime", false, "duration,titleSort"},
      {"sortby=CommunityRating&sortorder=Desc", false, "audienceRating:desc,titleSort"},
      {"SortBy=runtime", false, "titleSort"},
  };
  for (const auto& c : cases) EXPECT_EQ(plex_sort(q(c.query), c.series), c.sort) << c.query;
}

// The limit is 100 by default and is held between 1 and 500, so 0 becomes 1 and 9999 becomes 500.
// A negative limit counts as unreadable and gives the default, not the minimum. "%2B7" decodes to
// "+7", which is read as 7.
TEST(ItemPaging, LimitsAndStart) {
  const struct {
    const char* query;
    std::uint64_t start, limit;
  } cases[] = {
      {"", 0, 100},         {"Limit=0", 0, 1},           {"Limit=9999", 0, 500},
      {"Limit=-5", 0, 100}, {"StartIndex=%2B7", 7, 100}, {"startindex=3&limit=20", 3, 20},
  };
  for (const auto& c : cases) {
    const auto p = Paging::of(q(c.query));
    EXPECT_EQ(p.start, c.start) << c.query;
    EXPECT_EQ(p.limit, c.limit) << c.query;
  }
}

TEST(MergeInto, CountsAndAppends) {
  const std::vector<core::json::Value> two = {core::json::Value::parse(R"({"Name":"a"})"),
                                              core::json::Value::parse(R"({"Name":"b"})")};
  auto answer = dto::query_result({dto::Record{{"Name", "x"}}}, 5, 0);
  // With no records to add, the other side's total of 40 is ignored as well, and the count stays
  // 5.
  merge_into(answer, {}, 40);
  EXPECT_EQ(answer["TotalRecordCount"], 5);
  merge_into(answer, two, 40);
  // 5 + 40: the count grows by the total passed in, not by the two records appended.
  EXPECT_EQ(answer["TotalRecordCount"], 45);
  EXPECT_EQ(answer["Items"].size(), 3u);
  // Items that are no array: the records are dropped, the count still rises.
  dto::Record odd = {{"Items", "none"}, {"TotalRecordCount", "many"}};
  merge_into(odd, two, 2);
  // A count that is no number starts from zero, so "many" plus 2 gives 2.
  EXPECT_EQ(odd["TotalRecordCount"], 2);
  EXPECT_EQ(odd["Items"], "none");
}

// The entry in Filters must be spelled exactly IsFavorite, while the separate flag is found under
// any case of its name. The flag accepts TRUE but not 1.
TEST(WantsFavorites, FiltersOrFlag) {
  EXPECT_TRUE(wants_favorites(q("Filters=IsPlayed,IsFavorite")));
  EXPECT_TRUE(wants_favorites(q("isfavorite=TRUE")));
  EXPECT_FALSE(wants_favorites(q("Filters=isfavorite")));
  EXPECT_FALSE(wants_favorites(q("IsFavorite=1")));
}

// A library of films and one show, some watched, one in progress, one favourite.
class FolderPagesTest : public ::testing::Test {
 protected:
  FolderPagesTest() {
    using folders::testing::nth_key;
    using folders::testing::title_at;
    std::vector<std::pair<core::dto::ItemRecord, std::string>> titles;
    // Chosen for the title order: "Apple 2" must come before "apple 10" by number and regardless
    // of case, and "The Zebra" must sort under Z.
    const char* names[] = {"The Zebra", "apple 10", "Apple 2", "Mango", "banana", "Cherry"};
    // The last argument of title_at cycles through 600, 660 and 720, so the films share values in
    // pairs and a sort on it has to settle ties.
    for (std::uint64_t i = 0; i < 6; ++i) {
      auto t =
          title_at(i + 1, std::string("/lib/Films/") + names[i] + ".mkv", 600.0 + 60 * (i % 3));
      t.title = names[i];
      // (i * 7) % 6 equals i here, so the dates rise by one second per film from 1,000,000 to
      // 1,005,000 and no two are equal.
      t.added_ms = 1'000'000 + static_cast<std::int64_t>((i * 7) % 6) * 1000;
      titles.emplace_back(std::move(t), std::string("/lib/Films/") + names[i] + ".mkv");
    }
    titles.emplace_back(title_at(20, "/lib/Far/Season 1/Far S01E01.mkv"),
                        "/lib/Far/Season 1/Far S01E01.mkv");
    door_ = folders::testing::door_over(folders::testing::library_of(std::move(titles)));
    const auto id = [](std::uint64_t n) { return *core::dto::ItemId::parse(nth_key(n)); };
    // By key: 2 is "apple 10", watched to its end; 4 is "Mango", still in progress; 5 is "banana",
    // the favourite. The test below changes these same entries.
    door_.progress.emplace(id(2), folders::testing::position(600, true, 5'000'000));
    door_.progress.emplace(id(4), folders::testing::position(100, false, 6'000'000));
    door_.marks.favorites.insert(nth_key(5));
  }

  std::vector<std::string> names(const dto::Record& r) {
    std::vector<std::string> out;
    for (const auto& i : r["Items"]) out.push_back(i["Name"]);
    return out;
  }

  folders::Door door_;
  dto::ItemContext context_{dto::server_id("9f1e4c2a77b04d1e"), std::nullopt};
};

TEST_F(FolderPagesTest, SameAnswerAsThePlainListAndBuiltOncePerState) {
  FolderPages pages;
  const char* queries[] = {
      "",
      "SortBy=SortName&SortOrder=Descending",
      "SortBy=DateCreated&SortOrder=Descending",
      "SortBy=Runtime",
      "SortBy=DatePlayed",
      "SortBy=CriticRating&SortOrder=Descending",
      "Filters=IsUnplayed",
      "Filters=IsPlayed",
      "Filters=IsResumable&SortBy=Runtime",
      "Filters=IsFavorite",
      "SearchTerm=APP",
      "NameStartsWith=an&SortBy=DateCreated",
  };
  // The whole list, a slice from the middle, a single title, and a start beyond the end of the six
  // films.
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{0, 100}, {1, 2}, {4, 1}, {9, 3}};
  // Collects the titles from door_ anew on each call, so the expected side follows the changes the
  // test makes between rounds.
  const auto plain_titles = [&](FolderListKind kind) {
    return kind == FolderListKind::Movies     ? door_.movies()
           : kind == FolderListKind::Episodes ? door_.episodes()
                                              : folders::collect_shows(door_);
  };
  // One round compares 3 kinds, 12 queries and 4 windows, 144 pages in all. `when` tells in a
  // failure message which round went wrong.
  const auto all_as_plain = [&](std::string_view when) {
    for (const auto kind :
         {FolderListKind::Movies, FolderListKind::Episodes, FolderListKind::Shows}) {
      for (const auto* text : queries) {
        for (const auto& [start, limit] : windows) {
          const auto query = q(text);
          const auto plain = folder_list(context_, plain_titles(kind), query, start, limit);
          const auto kept = pages.page(context_, door_, kind, query, start, limit);
          EXPECT_EQ(kept, plain) << when << ": list " << static_cast<int>(kind) << " " << text
                                 << " start " << start << " limit " << limit;
        }
      }
    }
  };
  all_as_plain("first");
  // One build per kind, although the round asked for 144 pages with differing filters and orders.
  EXPECT_EQ(pages.builds(), 3u);
  // Natural title order without articles.
  EXPECT_EQ(
      names(pages.page(context_, door_, FolderListKind::Movies, q(""), 0, 100)),
      (std::vector<std::string>{"Apple 2", "apple 10", "banana", "Cherry", "Mango", "The Zebra"}));

  // Playback reports and marks change a few titles' user data: the kept records follow, the
  // orders by last played and by rating too, and no list is built again.
  using folders::testing::nth_key;
  const auto id = [](std::uint64_t n) { return *core::dto::ItemId::parse(nth_key(n)); };
  // This has to be the entry of key 2, the one watched film; the last check of the test counts on
  // it being gone.
  door_.progress.erase(door_.progress.begin());
  door_.progress.insert_or_assign(id(3), folders::testing::position(300, false, 7'000'000));
  door_.progress.insert_or_assign(id(20), folders::testing::position(600, true, 8'000'000));
  door_.marks.favorites.insert(nth_key(1));
  door_.marks.ratings.insert_or_assign(nth_key(6), 10.0);
  all_as_plain("after reports and marks");
  // Key 3 already has a position, so this covers a second report for the same title. Erasing the
  // rating covers the way back, where a kept record must lose a value again.
  door_.progress.insert_or_assign(id(3), folders::testing::position(320, false, 7'010'000));
  door_.marks.ratings.erase(nth_key(6));
  all_as_plain("after one more report");
  EXPECT_EQ(pages.builds(), 3u);
  // Zero, since the watched film lost its progress and the other watched title, key 20, is an
  // episode and not in the Movies list.
  EXPECT_EQ(pages.page(context_, door_, FolderListKind::Movies, q("Filters=IsPlayed"), 0,
                       9)["TotalRecordCount"],
            0);
}

TEST(SimilarTitles, FilterAndLimit) {
  const auto t = [](std::string key, std::string type) {
    plex::Metadata m;
    m.rating_key = std::move(key);
    m.type = std::move(type);
    return m;
  };
  // Holds the title itself ("9"), a collection, a season and "1" twice. These are what the filter
  // must drop, leaving 1, 3, 4 and 6 in the order given.
  const std::vector<plex::Metadata> list = {t("1", "movie"),  t("9", "movie"), t("2", "collection"),
                                            t("3", "show"),   t("1", "movie"), t("4", "episode"),
                                            t("5", "season"), t("6", "movie")};
  const auto keys = [](const std::vector<plex::Metadata>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.rating_key);
    return out;
  };
  EXPECT_EQ(keys(more::similar_titles(list, "9", 50)),
            (std::vector<std::string>{"1", "3", "4", "6"}));
  // The limit counts the titles kept, not the entries read: "3" is fourth in the list but second
  // in the answer.
  EXPECT_EQ(keys(more::similar_titles(list, "9", 2)), (std::vector<std::string>{"1", "3"}));
  const struct {
    const char* query;
    std::uint64_t limit;
  } limits[] = {{"", 12}, {"Limit=0", 1}, {"Limit=49", 49}, {"Limit=200", 50}, {"Limit=abc", 12}};
  // Default 12, held between 1 and 50; unreadable text gives the default.
  for (const auto& c : limits) EXPECT_EQ(more::similar_limit(q(c.query)), c.limit) << c.query;
}

// Parents come nearest first. The type decides which keys count: a season ignores a grandparent
// key that is set, and a film ignores both.
TEST(Ancestors, ParentKeysByType) {
  plex::Metadata m;
  m.parent_rating_key = "11";
  m.grandparent_rating_key = "22";
  m.type = "episode";
  EXPECT_EQ(more::parent_keys(m), (std::vector<std::string>{"11", "22"}));
  m.type = "season";
  EXPECT_EQ(more::parent_keys(m), (std::vector<std::string>{"11"}));
  m.type = "movie";
  EXPECT_TRUE(more::parent_keys(m).empty());
  m.type = "episode";
  // A missing parent is skipped and leaves no empty entry, so the show's key moves up to first
  // place.
  m.parent_rating_key.reset();
  EXPECT_EQ(more::parent_keys(m), (std::vector<std::string>{"22"}));
}

// Type names match in any case, and the answer lists Director before Writer although the query
// names them the other way round. An unknown type such as Producer is treated like no type at all
// and gives Cast.
TEST(Persons, KindsOfPersonTypes) {
  using K = plex::PersonKind;
  EXPECT_EQ(more::kinds_of(q("")), (std::vector<K>{K::Cast}));
  EXPECT_EQ(more::kinds_of(q("PersonTypes=writer,DIRECTOR")),
            (std::vector<K>{K::Director, K::Writer}));
  EXPECT_EQ(more::kinds_of(q("PersonTypes=Producer")), (std::vector<K>{K::Cast}));
}

// Only the tv switch of a shader path counts, so hdr alone is not enough. The rtx level offers TV
// streams without a switch, and a missing level counts as off.
TEST(ItemDetail, SubtitlesWarmOnlyWithTvStreams) {
  using L = enhancer::EnhanceLevel;
  EXPECT_FALSE(offers_tv_streams(std::nullopt));
  EXPECT_FALSE(offers_tv_streams(L::off()));
  EXPECT_FALSE(offers_tv_streams(L::shader_path({.tv = false, .hdr = true})));
  EXPECT_TRUE(offers_tv_streams(L::shader_path({.tv = true})));
  EXPECT_TRUE(offers_tv_streams(L::rtx()));
}

}  // namespace
}  // namespace keel::server::jellyfin
