/*
 * Checks the orders in which titles, item records and library views are listed. Small lists are
 * built by hand, sorted in place or rearranged, and then compared by their keys or ids alone. The
 * title tests lean on one rule: whatever the sort key, ties fall back to the ascending title, and
 * titles that are equal too keep the order they came in. Records and views are JSON and may lack
 * the field they are sorted by, or hold something else there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "keel/server/jellyfin/prefs.hpp"
#include "keel/server/jellyfin/sort_orders.hpp"
#include "keel/server/jellyfin_source/items.hpp"

namespace keel::server::jellyfin {
namespace {

namespace json = core::json;

// The optional arguments matter most here: an empty one stands for a title whose source did not
// give the value, which sorts differently from a zero date or length.
plex::Metadata title(std::string key, std::string name, std::optional<std::int64_t> added,
                     std::optional<std::int64_t> played, std::optional<std::uint64_t> duration,
                     std::optional<double> rating) {
  plex::Metadata t;
  t.rating_key = std::move(key);
  t.type = "movie";
  t.title = std::move(name);
  t.added_at = added;
  t.last_viewed_at = played;
  t.duration = duration;
  t.user_rating = rating;
  return t;
}

// The key the mapper must give the upstream title: "jf_" and then the id in lower case, although
// the record spells part of it in capitals.
constexpr const char* kUpstream = "jf_0123456789abcdef0123456789abcdef";
constexpr const char* kFolderB = "i_aaaaaaaaaaaaaaab";
constexpr const char* kFolderC = "i_aaaaaaaaaaaaaaac";

// One list from all three sources: two Plex titles, an upstream title as the Jellyfin source
// maps it, and two folder titles as the folder door's records carry them.
TitleList three_sources() {
  // The values are chosen to collide. The upstream record works out to added 200, played 90 and a
  // length of 6000 (60,000,000 ticks of 100 ns are 6 seconds), so it ties with "alien" on added
  // and on length. Without such ties the fallback to the title would go untested.
  TitleList out;
  out.push_back(title("12", "The Matrix", 300, std::nullopt, 8000, 8.0));
  out.push_back(title("13", "Episode 10", 100, 50, std::nullopt, std::nullopt));
  auto up = jellyfin_source::map::metadata(*json::parse(
      R"({"Id":"0123456789ABCDEF0123456789abcdef","Name":"Episode 2","Type":"Movie",)"
      R"("DateCreated":"1970-01-01T00:03:20.0000000Z","RunTimeTicks":60000000,)"
      R"("UserData":{"LastPlayedDate":"1970-01-01T00:01:30.0000000Z","Rating":5.0}})"));
  EXPECT_TRUE(up);
  out.push_back(*up);
  out.push_back(title(kFolderB, "Matrix", std::nullopt, 70, 5000, std::nullopt));
  out.push_back(title(kFolderC, "alien", 200, std::nullopt, 6000, 0.0));
  return out;
}

std::vector<std::string> keys(const TitleList& titles) {
  std::vector<std::string> out;
  for (const auto& t : titles) out.push_back(t.rating_key);
  return out;
}

TEST(FolderOrder, EveryKeyBothWaysOverThreeSources) {
  const std::string u = kUpstream, b = kFolderB, c = kFolderC;
  // Stops early if the mapped key differs, as every expected list below would then fail for a
  // reason that has nothing to do with sorting.
  ASSERT_EQ(keys(three_sources())[2], u);
  struct Case {
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_order;
    std::vector<std::string> want;
  };
  // By title the list runs alien, Episode 2, Episode 10, Matrix, The Matrix. PremiereDate,
  // ProductionYear and DateLastContentAdded all sort by the added date, as DateCreated does. An
  // unknown key, such as "runtime" in lower case, falls back to the title.
  const std::vector<Case> cases = {
      // Natural title order without articles; "Matrix" before "The Matrix" on the whole title.
      {std::nullopt, std::nullopt, {c, u, "13", b, "12"}},
      {"SortName", "Ascending", {c, u, "13", b, "12"}},
      {"SortName", "Descending", {"12", b, "13", u, c}},
      // Missing keys first ascending, last descending; ties by ascending title both ways.
      {"Runtime", "Ascending", {"13", b, c, u, "12"}},
      {"Runtime", "Descending", {"12", c, u, b, "13"}},
      {"DatePlayed", std::nullopt, {c, "12", "13", b, u}},
      {"DatePlayed", "Descending", {u, b, "13", c, "12"}},
      {"DateCreated", std::nullopt, {b, "13", c, u, "12"}},
      {"PremiereDate", std::nullopt, {b, "13", c, u, "12"}},
      {"ProductionYear", "Descending", {"12", c, u, "13", b}},
      {"DateLastContentAdded", "Descending", {"12", c, u, "13", b}},
      // No rating counts as 0, among the titles rated 0.
      {"CriticRating", "Ascending", {c, "13", b, u, "12"}},
      {"CommunityRating", "Descending", {"12", u, c, "13", b}},
      // Only the first value counts; "descending" in lower case is not "Desc".
      {"Runtime,SortName", "Descending,Ascending", {"12", c, u, b, "13"}},
      {"Runtime", "descending", {"13", b, c, u, "12"}},
      {"runtime", std::nullopt, {c, u, "13", b, "12"}},
  };
  for (const auto& cs : cases) {
    // Sorting happens in place, so each case starts from a fresh list in source order.
    auto list = three_sources();
    folder_order(list, cs.sort_by, cs.sort_order);
    EXPECT_EQ(keys(list), cs.want)
        << cs.sort_by.value_or("none") << " " << cs.sort_order.value_or("none");
  }
}

TEST(FolderOrder, RatingsInTheTotalOrderOfDoubles) {
  // NaN compares false with every number, so a plain "<" would give the sort no consistent order.
  // The total order puts a positive NaN above all numbers and -0.0 just below 0.0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TitleList list = {
      title("nan", "a", {}, {}, {}, nan),           title("two", "b", {}, {}, {}, 2.0),
      title("none", "c", {}, {}, {}, std::nullopt), title("negzero", "d", {}, {}, {}, -0.0),
      title("neg", "e", {}, {}, {}, -1.0),          title("zero", "b", {}, {}, {}, 0.0)};
  folder_order(list, "CriticRating", "Ascending");
  // "none" counts as 0.0 and ties with "zero", and title "b" goes before "c". Descending keeps
  // that pair as it is and turns only the unequal ratings round.
  EXPECT_EQ(keys(list), (std::vector<std::string>{"neg", "negzero", "zero", "none", "two", "nan"}));
  folder_order(list, "CriticRating", "Descending");
  EXPECT_EQ(keys(list), (std::vector<std::string>{"nan", "two", "zero", "none", "negzero", "neg"}));
}

TEST(TitleOrder, ArticlesNaturalNumbersAndStability) {
  // Equal without the article, then the whole titles decide.
  EXPECT_EQ(title_order(title("1", "The Wall", {}, {}, {}, {}), title("2", "Wall", {}, {}, {}, {})),
            std::weak_ordering::less);
  // Compares "Wall" with "Vault". With the article left in, "The Wall" would come first, as T is
  // before V.
  EXPECT_EQ(
      title_order(title("1", "The Wall", {}, {}, {}, {}), title("2", "Vault", {}, {}, {}, {})),
      std::weak_ordering::greater);
  // Digits compare as numbers, 2 before 10; letter by letter, "Part 10" would come first.
  EXPECT_EQ(
      title_order(title("1", "Part 2", {}, {}, {}, {}), title("2", "Part 10", {}, {}, {}, {})),
      std::weak_ordering::less);
  // "A " alone is no article: nothing would remain.
  EXPECT_EQ(title_order(title("1", "An", {}, {}, {}, {}), title("2", "a", {}, {}, {}, {})),
            std::weak_ordering::greater);
  // titleSort is not read; equal titles keep their order, also descending.
  auto sorted = title("1", "Zebra", {}, {}, {}, {});
  // If this value were read, "Zebra" would lead the ascending list instead of ending it.
  sorted.title_sort = "aaa";
  TitleList list = {sorted, title("2", "same", {}, {}, {}, {}), title("3", "Same", {}, {}, {}, {}),
                    title("4", "Apple", {}, {}, {}, {})};
  sort_by_title(list);
  EXPECT_EQ(keys(list), (std::vector<std::string>{"4", "2", "3", "1"}));
  // Entries 2 and 3 differ only in letter case and count as equal. Reversing the ascending list
  // would swap them, so descending has to turn the comparison round and stay stable.
  folder_order(list, "SortName", "Descending");
  EXPECT_EQ(keys(list), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(ItemRecordOrders, NewestCreatedAndLastPlayed) {
  std::vector<dto::Record> own = {
      {{"Id", "a"}, {"DateCreated", "2023-01-01T00:00:00.0000000Z"}},
      {{"Id", "b"}},
      {{"Id", "c"}, {"DateCreated", "2024-06-01T00:00:00.0000000Z"}},
      {{"Id", "d"}, {"DateCreated", 5}},
      {{"Id", "e"}, {"DateCreated", "2023-06-01T00:00:00.0000000Z"}},
  };
  // A missing date and one that is not text (the 5) both count as no date: they go last and keep
  // their order, "b" before "d".
  newest_created_first(own);
  std::vector<std::string> ids;
  for (const auto& r : own) ids.push_back(r["Id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "e", "a", "b", "d"}));

  // Upstream records as they come: their member order, their own "UserData".
  std::vector<json::Value> joined = {
      *json::parse(R"({"Id":"p","UserData":{"LastPlayedDate":"2024-01-02T00:00:00.0000000Z"}})"),
      *json::parse(R"({"Id":"q"})"),
      *json::parse(R"({"Id":"r","UserData":{"LastPlayedDate":"2024-03-02T00:00:00.0000000Z"}})"),
      *json::parse(R"({"Id":"s","UserData":{"Played":true}})"),
      *json::parse(R"(17)"),
  };
  last_played_first(joined);
  ids.clear();
  // The bare 17 is no object and has no "Id" to read, so it is given a name of its own here.
  for (const auto& r : joined) ids.push_back(r.is_object() ? r["Id"].get<std::string>() : "17");
  // "q" has no "UserData", "s" has one without a date and 17 is not a record at all; the three
  // rank alike, after the dated ones, in the order they arrived.
  EXPECT_EQ(ids, (std::vector<std::string>{"r", "p", "q", "s", "17"}));

  std::vector<dto::Record> resume = {
      {{"Id", "x"}},
      {{"Id", "y"}, {"UserData", {{"LastPlayedDate", "2022-01-01T00:00:00.0000000Z"}}}},
  };
  // The same order has to work for the server's own records, not just for parsed upstream values.
  last_played_first(resume);
  EXPECT_EQ(resume[0]["Id"], "y");
}

TEST(ViewOrder, DashedCapitalIdsTakeTheirStoredPlace) {
  prefs::ViewPrefs prefs;
  // Stored ids are in lower case without dashes, while a view may arrive with dashes and capitals.
  // Both spellings have to be brought to one form before they are compared.
  prefs.ordered_views = {"66696c65000000000000000000000000", "0123456789abcdef0123456789abcdef"};
  std::vector<json::Value> views = {
      *json::parse(R"({"Id":"6c696272000000000000000000000001"})"),
      *json::parse(R"({"Id":"01234567-89AB-CDEF-0123-456789ABCDEF"})"),
      *json::parse(R"({"Id":"66696c65000000000000000000000000"})"),
  };
  const auto arranged = prefs.arrange_views(views, true);
  ASSERT_EQ(arranged.size(), 3u);
  EXPECT_EQ(arranged[0]["Id"], "66696c65000000000000000000000000");
  // The view is found by its normalised id but keeps the "Id" it came with.
  EXPECT_EQ(arranged[1]["Id"], "01234567-89AB-CDEF-0123-456789ABCDEF");
  // A view with no stored place is not dropped; it follows the placed ones, although it came first
  // in the input.
  EXPECT_EQ(arranged[2]["Id"], "6c696272000000000000000000000001");
}

}  // namespace
}  // namespace keel::server::jellyfin
