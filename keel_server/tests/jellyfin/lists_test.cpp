/*
 * Exercises the pure list and query helpers behind the Jellyfin routes, with no server or network.
 * Titles are parsed from small Plex-style JSON strings, handed to a helper, and the surviving
 * rating keys are compared in order, so a wrong order fails as surely as a wrong member. Paging is
 * checked twice, as a JSON value and as text, and the two must agree. The query tests parse raw
 * query strings and read them back as lists, single values and numbers. No test shares mutable
 * state with another.
 */
#include "keel/server/jellyfin/lists.hpp"

#include <gtest/gtest.h>

#include <string>

#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "plex/map_support.hpp"

namespace keel::server::jellyfin {
namespace {

using plex::testing::title_from;

// One context for both the tested pages and the expected records, so a difference between them can
// come from the paging alone.
const dto::ItemContext kContext{"766f726c000000000000000000000001", enhancer::EnhanceLevel::off()};

// Keys and titles count from 1 while positions count from 0: position p holds key p+1, so
// numbered(10) has "T9" at position 8 and ends with "T10".
TitleList numbered(std::size_t n) {
  TitleList out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(title_from(R"({"ratingKey":")" + std::to_string(i + 1) +
                             R"(","type":"movie","title":"T)" + std::to_string(i + 1) + "\"}"));
  }
  return out;
}

std::vector<std::string> keys(const TitleList& titles) {
  std::vector<std::string> out;
  for (const auto& t : titles) out.push_back(t.rating_key);
  return out;
}

TEST(JellyfinLists, NumberedPages) {
  struct Case {
    std::uint64_t start;
    std::uint64_t limit;
    std::vector<std::string> names;
  };
  // The start is a zero-based offset: {8, 5} covers positions 8 to 12, of which 8 and 9 exist,
  // giving T9 and T10. A start at or past the end gives an empty page. The huge values guard
  // against adding start and limit in 64 bits: 2 + 18446744073709551615 wraps to 1, an end before
  // the start, yet the page must run from T3 to T10.
  const Case cases[] = {
      {0, 3, {"T1", "T2", "T3"}},
      {8, 5, {"T9", "T10"}},
      {9, 1, {"T10"}},
      {10, 5, {}},
      {12, 5, {}},
      {3, 0, {}},
      {0, 100, {"T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10"}},
      {18446744073709551615u, 18446744073709551615u, {}},
      {2, 18446744073709551615u, {"T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.limit));
    const auto page = numbered_list(kContext, numbered(10), c.start, c.limit);
    std::vector<std::string> names;
    for (const auto& r : page["Items"]) names.push_back(r["Name"]);
    EXPECT_EQ(names, c.names);
    // The total counts the whole list, so it stays 10 on an empty page, and the start index is
    // echoed unclamped, 12 staying 12.
    EXPECT_EQ(page["TotalRecordCount"], 10);
    EXPECT_EQ(page["StartIndex"], c.start);
    // The text form must match the written JSON form byte for byte, so a change to either builder
    // has to be made in both.
    EXPECT_EQ(numbered_list_text(kContext, numbered(10), c.start, c.limit),
              dto::write_record(page));
  }
  const auto one = numbered_list(kContext, numbered(1), 0, 1);
  EXPECT_EQ(one["Items"][0], dto::item(kContext, numbered(1)[0]));
  // A literal string pins the field order and shows that an empty page holds an empty array, not
  // null.
  EXPECT_EQ(dto::write_record(numbered_list(kContext, {}, 0, 10)),
            R"({"Items":[],"StartIndex":0,"TotalRecordCount":0})");
}

TEST(JellyfinLists, FromItem) {
  struct Case {
    std::optional<std::string> start;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> keys;
  };
  // The list first drops what comes before the title with the start key, then is cut to the limit:
  // "3" with limit 2 drops 1 and 2 and keeps 3 and 4. A limit of 0 empties the list, while an
  // absent limit cuts nothing.
  const Case cases[] = {
      {"3", std::nullopt, {"3", "4", "5"}},
      {"3", 2, {"3", "4"}},
      {"9", 2, {"1", "2"}},  // no such title: nothing dropped
      {"9", std::nullopt, {"1", "2", "3", "4", "5"}},
      {std::nullopt, 5, {"1", "2", "3", "4", "5"}},
      {std::nullopt, 0, {}},
      {"5", 10, {"5"}},
      {"03", std::nullopt, {"1", "2", "3", "4", "5"}},  // byte for byte
  };
  for (const auto& c : cases) {
    // from_item changes the list in place, so each case needs a fresh one.
    auto titles = numbered(5);
    from_item(titles, c.start, c.limit);
    EXPECT_EQ(keys(titles), c.keys) << c.start.value_or("-");
  }
}

// Movies and episodes go by viewCount; shows and seasons go by whether viewedLeafCount reaches
// leafCount. Key 5 is therefore unplayed at 2 of 3 despite its viewCount of 9, and key 8 is played
// despite its leafCount. A season with 0 of 0 leaves, key 6, counts as unplayed.
TEST(JellyfinLists, PlayedAndUnplayedSplitEveryList) {
  const TitleList titles = {
      title_from(R"({"ratingKey":"1","type":"movie","viewCount":1})"),
      title_from(R"({"ratingKey":"2","type":"movie","viewCount":0})"),
      title_from(R"({"ratingKey":"3","type":"movie"})"),
      title_from(R"({"ratingKey":"4","type":"show","leafCount":3,"viewedLeafCount":3})"),
      title_from(
          R"({"ratingKey":"5","type":"show","leafCount":3,"viewedLeafCount":2,"viewCount":9})"),
      title_from(R"({"ratingKey":"6","type":"season","leafCount":0,"viewedLeafCount":0})"),
      title_from(R"({"ratingKey":"7","type":"season","leafCount":2})"),
      title_from(R"({"ratingKey":"8","type":"episode","viewCount":4,"leafCount":9})"),
  };
  // The two results share no key and together hold the eight titles, so a title can't fall out of
  // both filters.
  EXPECT_EQ(keys(played_only(titles)), (std::vector<std::string>{"1", "4", "8"}));
  EXPECT_EQ(keys(unplayed_only(titles)), (std::vector<std::string>{"2", "3", "5", "6", "7"}));
}

TEST(JellyfinLists, Selections) {
  TitleList first = {title_from(R"({"ratingKey":"1","viewOffset":10})"),
                     title_from(R"({"ratingKey":"2","viewOffset":0})"),
                     title_from(R"({"ratingKey":"3"})")};
  // From the first list only key 1 stays, as an offset of 0 is treated like a missing one. The
  // second list follows whole, and key 1 appears twice because duplicates are kept.
  EXPECT_EQ(keys(in_progress_then_more(first, numbered(2))),
            (std::vector<std::string>{"1", "1", "2"}));

  const TitleList named = {title_from(R"({"ratingKey":"1","title":"The Night Of"})"),
                           title_from(R"({"ratingKey":"2","title":"ÉCOLE de nuit"})"),
                           title_from(R"({"ratingKey":"3","title":"Day"})")};
  EXPECT_EQ(keys(title_contains(named, "night")), (std::vector<std::string>{"1"}));
  // Case folding has to reach beyond ASCII, since É in the title must match é in the search term.
  EXPECT_EQ(keys(title_contains(named, "école")), (std::vector<std::string>{"2"}));
  EXPECT_EQ(keys(title_contains(named, "")), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(keys(cut_to_length(numbered(5), 2)), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(keys(cut_to_length(numbered(2), 5)), (std::vector<std::string>{"1", "2"}));

  const TitleList episodes = {
      title_from(R"({"ratingKey":"1","type":"episode","grandparentRatingKey":"40"})"),
      title_from(
          R"({"ratingKey":"2","type":"episode","grandparentRatingKey":"40","viewOffset":5})"),
      title_from(
          R"({"ratingKey":"3","type":"episode","grandparentRatingKey":"41","viewOffset":0})"),
      title_from(R"({"ratingKey":"4","type":"movie"})")};
  // The movie is dropped for its type and key 2 for its offset of 5; an offset of 0 still counts
  // as not started. The second argument, when given, narrows the result to one
  // grandparentRatingKey.
  EXPECT_EQ(keys(episodes_not_started(episodes, std::nullopt)),
            (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(keys(episodes_not_started(episodes, "41")), (std::vector<std::string>{"3"}));
}

TEST(JellyfinLists, SectionsViewsAndUsers) {
  const std::vector<plex::VideoSection> sections = {
      {"1", "Films", "movie", false}, {"2", "TV", "show", false}, {"3", "Home", "movie", true}};
  // Section keys are compared as text, so "02" does not find "2".
  ASSERT_EQ(one_section(sections, "2").size(), 1u);
  EXPECT_EQ(one_section(sections, "2")[0].title, "TV");
  EXPECT_TRUE(one_section(sections, "02").empty());
  // Exclusions are normalized library ids, not section keys, so "2" goes through library_id and
  // normalize_id first. Sections 1 and 3 remain in their old order.
  const auto kept = sections_not_excluded(sections, {prefs::normalize_id(dto::library_id("2"))});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].key, "3");
  const auto views = library_views("s", sections);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[2], dto::library("s", "3", "Home", "movie", true));

  const std::vector<plex::HomeUser> users = {{1, "u1", "Me", std::nullopt, true, false},
                                             {0xab, "u2", "Kid", std::nullopt, false, true}};
  const auto records = profile_users("s", users, {});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["Name"], "Kid");
  // The lookup ignores dashes and the case of hex digits; the final AB is the number 0xab given to
  // "Kid" above. An id ending in 2 matches neither user and gives nothing.
  EXPECT_EQ(profile_by_user_id(users, "75736572-0000-0000-0000-0000000000AB")->title, "Kid");
  EXPECT_EQ(profile_by_user_id(users, std::string(dto::kApiUserId))->title, "Me");
  EXPECT_FALSE(profile_by_user_id(users, "75736572000000000000000000000002"));
}

// Keys match whatever their case, and a list gathers the values of each repeat in order. A comma
// splits whether written plainly or as %2C. The empty piece in "a,,b" is kept, while the wholly
// empty "Ids=" adds nothing.
TEST(JellyfinQuery, RepeatedKeysOfAListAreJoined) {
  const auto q = QueryMap::parse(
      "includeItemTypes=Movie&IncludeItemTypes=Series,Episode&fields=Overview&Fields=Genres%"
      "2CPeople"
      "&sortBy=SortName&SortBy=ProductionYear&ids=a,,b&Ids=&ids=c&Limit=5&limit=7&SearchTerm=a+b%"
      "20c");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->list("IncludeItemTypes"), (std::vector<std::string>{"Movie", "Series", "Episode"}));
  EXPECT_EQ(q->list("fields"), (std::vector<std::string>{"Overview", "Genres", "People"}));
  EXPECT_EQ(q->list("SortBy"), (std::vector<std::string>{"SortName", "ProductionYear"}));
  EXPECT_EQ(q->list("ids"), (std::vector<std::string>{"a", "", "b", "c"}));
  EXPECT_TRUE(q->list("ParentId").empty());
  // Unlike a list, a number takes the last repeat: 5, then 7, gives 7.
  EXPECT_EQ(q->number("limit"), 7u);
  EXPECT_EQ(q->param("searchterm"), "a b c");
}

// "%2B3" decodes to "+3" and reads as 3, but a bare "+" decodes to a space and is no number, as is
// "1 0" from "1%200". The value of c is 2^64, one more than fits, while d is the largest that
// does.
TEST(JellyfinQuery, ParamsAndNumbers) {
  const auto q = QueryMap::parse(
      "StartIndex=%2B3&Limit=-1&a=&b=1&b=&c=18446744073709551616&d=18446744073709551615&e=+&f=1%"
      "200&g");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->number("startindex"), 3u);
  EXPECT_FALSE(q->number("Limit"));
  EXPECT_FALSE(q->param("a"));
  EXPECT_FALSE(q->param("b"));  // the last value is empty
  EXPECT_FALSE(q->number("c"));
  EXPECT_EQ(q->number("d"), 18446744073709551615u);
  EXPECT_FALSE(q->number("e"));
  EXPECT_FALSE(q->number("f"));
  EXPECT_FALSE(q->param("g"));
  EXPECT_FALSE(q->param("missing"));
  EXPECT_TRUE(QueryMap::parse(std::nullopt)->pairs().empty());
  // Both inputs share one error: "zz" is not hex, and "ff" decodes to a byte that can't stand in
  // UTF-8.
  EXPECT_EQ(QueryMap::parse("a=%zz").error(), "invalid percent-encoding");
  EXPECT_EQ(QueryMap::parse("a=%ff").error(), "invalid percent-encoding");
  // Empty pieces between ampersands are skipped and make no empty pairs.
  EXPECT_EQ(QueryMap::parse("&&x=1&")->pairs().size(), 1u);
}

}  // namespace
}  // namespace keel::server::jellyfin
