/*
 * Pins how section sort names become Plex sort parameters, how lists of titles are ordered
 * locally, and which library sections count as video. Most ordering tests turn JSON snippets into
 * Metadata with titles_from, sort that list in place through the order functions, and reduce it to
 * rating keys with keys_of, so an expected order reads as a plain list of strings. The title tests
 * call the comparison and the article stripping directly. The snippets are listed out of order on
 * purpose: their input order shows whether ties keep it or are settled by title.
 */
#include "keel/server/plex/order/order.hpp"

#include <gtest/gtest.h>

#include <string>

#include "plex/map_support.hpp"

namespace keel::server::plex {
namespace {

using testing::title_from;

std::vector<Metadata> titles_from(const std::vector<std::string>& jsons) {
  std::vector<Metadata> out;
  for (const auto& j : jsons) out.push_back(title_from(j));
  return out;
}

std::vector<std::string> keys_of(const std::vector<Metadata>& titles) {
  std::vector<std::string> out;
  for (const auto& m : titles) out.push_back(m.rating_key);
  return out;
}

// No sort at all means Added, but an empty string is a sort that was given and does not parse.
// Names are case-sensitive, and Plex's own field names such as addedAt are refused as input;
// "released" is a second name for "year".
TEST(PlexSectionSort, ParseAndPlexParameter) {
  EXPECT_EQ(SectionSort::parse(std::nullopt), SectionSort{SectionSort::Key::Added});
  EXPECT_EQ(SectionSort::parse("released"), SectionSort::parse("year"));
  EXPECT_EQ(SectionSort::parse("Title"), std::nullopt);
  EXPECT_EQ(SectionSort::parse(""), std::nullopt);
  EXPECT_EQ(SectionSort::parse("addedAt"), std::nullopt);

  struct Case {
    std::string text;
    bool descending;
    std::string plex;
  };
  // Descending puts ":desc" on the main field while the titleSort tie-break stays ascending. Three
  // rows differ: year puts the direction on both of its date fields, title has no tie-break since
  // it is the main field itself, and random ignores the direction.
  const Case cases[] = {
      {"added", true, "addedAt:desc,titleSort"},
      {"added", false, "addedAt,titleSort"},
      {"title", false, "titleSort"},
      {"title", true, "titleSort:desc"},
      {"year", false, "year,originallyAvailableAt,titleSort"},
      {"released", true, "year:desc,originallyAvailableAt:desc,titleSort"},
      {"critic", false, "rating,titleSort"},
      {"audience", false, "audienceRating,titleSort"},
      {"rating", true, "userRating:desc,titleSort"},
      {"content", false, "contentRating,titleSort"},
      {"duration", false, "duration,titleSort"},
      {"progress", false, "viewOffset,titleSort"},
      {"plays", false, "viewCount,titleSort"},
      {"watched", true, "lastViewedAt:desc,titleSort"},
      {"unwatched", false, "unviewedLeafCount,titleSort"},
      {"episode", false, "episode.addedAt,titleSort"},
      {"resolution", false, "mediaHeight,titleSort"},
      {"bitrate", false, "mediaBitrate,titleSort"},
      {"random", true, "random"},
      {"random", false, "random"},
  };
  for (const auto& c : cases) {
    const auto sort = SectionSort::parse(c.text);
    // Stops the test before *sort is read, since dereferencing an empty optional is undefined.
    ASSERT_TRUE(sort) << c.text;
    EXPECT_EQ(SectionSort::plex_in(*sort, c.descending), c.plex) << c.text;
  }
}

// The comparator reads the Plex parameter text, not the short names that SectionSort takes.
// "rating" is valid text for Plex (critic produces it) yet has no local order, so it gives nullopt
// and a caller has to handle that. The ":desc" suffix must be lower case and needs a field in
// front of it.
TEST(PlexOrderComparator, KnownFieldsOnly) {
  EXPECT_TRUE(order::comparator("addedAt:desc,titleSort"));
  EXPECT_TRUE(order::comparator("addedAt:desc,titleSort")->descending);
  EXPECT_TRUE(order::comparator("addedAt:desc,titleSort")->tie_by_title);
  EXPECT_FALSE(order::comparator("titleSort")->tie_by_title);
  EXPECT_EQ(order::comparator("addedAt:DESC"), std::nullopt);
  EXPECT_EQ(order::comparator("rating"), std::nullopt);
  EXPECT_EQ(order::comparator(":desc"), std::nullopt);
  EXPECT_EQ(order::comparator(""), std::nullopt);
}

// A title without the field ranks below any value: "none" comes first ascending and last
// descending. The two titles from 2001 go in as b, a and come out as a, b under both "year" and
// "year:desc", so ties go by ascending title even where the text does not name titleSort.
TEST(PlexOrderComparator, SortsWithMissingFieldsAndTies) {
  const auto titles = titles_from({
      R"({"ratingKey":"b","title":"B","year":2001,"addedAt":50})",
      R"({"ratingKey":"none","title":"N"})",
      R"({"ratingKey":"a","title":"A","year":2001,"addedAt":50})",
      R"({"ratingKey":"old","title":"O","year":1990,"addedAt":10})",
  });
  struct Case {
    std::string sort;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"year", {"none", "old", "a", "b"}},
      {"year:desc", {"a", "b", "old", "none"}},
      {"addedAt:desc,titleSort", {"a", "b", "old", "none"}},
      {"titleSort", {"a", "b", "none", "old"}},
      {"titleSort:desc", {"old", "none", "b", "a"}},
  };
  for (const auto& c : cases) {
    // Sorting works in place, so each case starts from a fresh copy; otherwise one case's result
    // would be the next one's input.
    auto list = titles;
    order::sort(list, *order::comparator(c.sort));
    EXPECT_EQ(keys_of(list), c.want) << c.sort;
  }
}

// Dates compare as text. "2001" is a prefix of "2001-05-01" and therefore sorts before it, without
// being filled up to a full date.
TEST(PlexOrderComparator, ReleaseDatesAsBytes) {
  auto list = titles_from({R"({"ratingKey":"long","originallyAvailableAt":"2001-05-01"})",
                           R"({"ratingKey":"short","originallyAvailableAt":"2001"})",
                           R"({"ratingKey":"early","originallyAvailableAt":"1999-12-31"})"});
  order::sort(list, *order::comparator("originallyAvailableAt"));
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"early", "short", "long"}));
}

// An article goes only when white space and then more text follow it. "The" and "The   " would
// leave nothing, so they come back unchanged, trailing spaces included, and "Theory" and "Anna"
// merely begin with the letters of one. Leading white space is skipped first, the ideographic
// space U+3000 too.
TEST(PlexOrderTitle, WithoutArticle) {
  const std::pair<std::string, std::string> cases[] = {
      {"The Matrix", "Matrix"},
      {"A Quiet Place", "Quiet Place"},
      {"An Education", "Education"},
      {"  THE   Thing", "Thing"},
      {"The", "The"},
      {"The   ", "The   "},
      {"Theory", "Theory"},
      {"\u3000A Bug's Life", "Bug's Life"},
      {"Anna", "Anna"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(order::without_article(text), want) << text;
}

TEST(PlexOrderTitle, ByTitle) {
  const auto t = [](const std::string& title, std::optional<std::string> sort = std::nullopt) {
    Metadata m;
    m.title = title;
    m.title_sort = std::move(sort);
    return m;
  };
  const auto less = [](const Metadata& a, const Metadata& b) { return order::by_title(a, b) < 0; };
  const auto same = [](const Metadata& a, const Metadata& b) { return order::by_title(a, b) == 0; };
  EXPECT_TRUE(less(t("The Abyss"), t("Batman")));
  // Runs of digits compare as numbers, 2 before 10; compared byte by byte, '1' would put Episode
  // 10 first.
  EXPECT_TRUE(less(t("Episode 2"), t("Episode 10")));
  EXPECT_TRUE(less(t("The Thing"), t("Thing")));  // equal without articles, then whole
  // The reverse of the line above has to be false, or the order would not be strict. The whole
  // titles decide it at the third letter, 'e' before 'i'.
  EXPECT_FALSE(less(t("Thing"), t("The Thing")));
  EXPECT_TRUE(same(t("alien"), t("Alien")));
  EXPECT_TRUE(less(t("Batman"), t("Zulu", "  ")));  // a blank titleSort: by title
  // A filled title_sort replaces the title, so Zulu is filed under Aardvark.
  EXPECT_TRUE(less(t("Zulu", "Aardvark"), t("Batman")));
}

// Entries without lastViewedAt keep their slots: B stays second and E fifth. The dated ones are
// sorted among the remaining slots one, three and four, giving C, A, D, and the equal dates of A
// and D keep their input order.
TEST(PlexOrderLists, MostRecentFirst) {
  auto list = titles_from({R"({"ratingKey":"A","lastViewedAt":100})", R"({"ratingKey":"B"})",
                           R"({"ratingKey":"C","lastViewedAt":300})",
                           R"({"ratingKey":"D","lastViewedAt":100})", R"({"ratingKey":"E"})"});
  order::most_recent_first(list);
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"C", "B", "A", "D", "E"}));
}

// A season sorts by its own index and an episode by parentIndex, with the season ahead of its
// episodes. Equal numbers go by title, so S1E1b ("a") precedes S1E1 ("z"). An episode without an
// index ends its season, and one without a season ends the list.
TEST(PlexOrderLists, SeasonsAndEpisodesByNumber) {
  auto list = titles_from({
      R"({"ratingKey":"S1E2","type":"episode","parentIndex":1,"index":2,"title":"b"})",
      R"({"ratingKey":"S2","type":"season","index":2,"title":"Season 2"})",
      R"({"ratingKey":"S1E1","type":"episode","parentIndex":1,"index":1,"title":"z"})",
      R"({"ratingKey":"special","type":"episode","title":"Special"})",
      R"({"ratingKey":"S1x","type":"episode","parentIndex":1,"title":"Bonus"})",
      R"({"ratingKey":"S1E1b","type":"episode","parentIndex":1,"index":1,"title":"a"})",
      R"({"ratingKey":"S1","type":"season","index":1,"title":"Season 1"})",
  });
  order::by_number(list);
  EXPECT_EQ(keys_of(list),
            (std::vector<std::string>{"S1", "S1E1b", "S1E1", "S1E2", "S1x", "S2", "special"}));
}

// The section type decides what stays: movie and show do, while Photos is dropped although it has
// the same agent as Home. The last field of the result is true for the "none" agent and for the
// personalmedia agent, which is recognised here with a further ".x" after it. The input order is
// kept.
TEST(PlexSections, VideoSectionsOnly) {
  const std::vector<Directory> sections{
      {"1", "Films", "movie", "tv.plex.agents.movie", {}, {}},
      {"2", "Music", "artist", "tv.plex.agents.music", {}, {}},
      {"3", "Home", "movie", "com.plexapp.agents.none", {}, {}},
      {"4", "Clips", "show", "com.plexapp.agents.personalmedia.x", {}, {}},
      {"5", "Shows", "show", "tv.plex.agents.series", {}, {}},
      {"6", "Photos", "photo", "com.plexapp.agents.none", {}, {}},
  };
  const std::vector<VideoSection> want{{"1", "Films", "movie", false},
                                       {"3", "Home", "movie", true},
                                       {"4", "Clips", "show", true},
                                       {"5", "Shows", "show", false}};
  EXPECT_EQ(video_sections(sections), want);
}

}  // namespace
}  // namespace keel::server::plex
