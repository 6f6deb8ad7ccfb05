/*
 * Checks how a Plex title becomes what the server hands out: cards, poster addresses, intro and
 * credit markers, preview facts and the theme path. JSON text goes through title_from into
 * Metadata and on to the mapper, and the result is compared with exact values, which pins rounding
 * as well as content. The tests share no state, so table rows can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include <string>

#include "keel/server/plex/map/card.hpp"
#include "plex/map_support.hpp"

namespace keel::server::plex::map {
namespace {

using testing::title_from;

// Joined between the subtitle pieces that exist, so a missing season leaves no doubled separator.
// Being a std::string, it lets "S2" + kDot + "E5" compile, which two bare literals would not.
const std::string kDot = " \xC2\xB7 ";

// A film's subtitle is its year, a season's its episode count, an episode's its show, season and
// number. Posters fall back: a season takes its own thumb, then its parent's; an episode with
// plain false takes the grandparent's, the parent's, then its own, as ids 40, 41 and 42 show. A
// show is watched once its viewed count reaches its leaf count, but 0 of 0 is not watched.
TEST(PlexCard, FilmsShowsSeasonsEpisodes) {
  struct Case {
    std::string json;
    bool plain;
    // Filled by position: id, type, title, subtitle, poster, progress, watched, duration in
    // seconds. Swapping two members of the same type would still compile.
    PlexCard want;
  };
  // Times arrive in milliseconds: offset 1500000 of 6000000 gives progress 0.25 and a duration of
  // 6000.0. A duration of 0 counts as unknown, so id 12 gets neither value despite its offset of
  // 5.
  const Case cases[] = {
      {R"({"ratingKey":"10","type":"movie","title":"Heat","year":1995,"thumb":"/t/10",
           "duration":6000000,"viewOffset":1500000,"viewCount":2})",
       true,
       {"10", "movie", "Heat", "1995", poster_url("/t/10"), 0.25, true, 6000.0}},
      // The 1970-01-01 placeholder date hides the year; year 0 still shows.
      {R"({"ratingKey":"11","type":"movie","title":"X","year":1999,
           "originallyAvailableAt":"1970-01-01","viewCount":0})",
       false,
       {"11", "movie", "X", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}},
      {R"({"ratingKey":"12","type":"movie","title":"Y","year":0,"duration":0,"viewOffset":5})",
       false,
       {"12", "movie", "Y", "0", std::nullopt, std::nullopt, false, std::nullopt}},
      // Watched past the end is held at 1.
      {R"({"ratingKey":"13","type":"movie","title":"Z","duration":3600000,"viewOffset":7200000})",
       false,
       {"13", "movie", "Z", std::nullopt, std::nullopt, 1.0, false, 3600.0}},
      {R"({"ratingKey":"20","type":"show","title":"Ark","leafCount":10,"viewedLeafCount":10})",
       true,
       {"20", "show", "Ark", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt}},
      {R"({"ratingKey":"21","type":"show","title":"Ark","leafCount":0,"viewedLeafCount":0})",
       true,
       {"21", "show", "Ark", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}},
      {R"({"ratingKey":"30","type":"season","title":"Season 1","leafCount":1,
           "parentThumb":"/t/20"})",
       false,
       {"30", "season", "Season 1", "1 episode", poster_url("/t/20"), std::nullopt, false,
        std::nullopt}},
      {R"({"ratingKey":"31","type":"season","title":"Season 2","leafCount":12,
           "viewedLeafCount":3,"thumb":"/t/31","parentThumb":"/t/20"})",
       false,
       {"31", "season", "Season 2", "12 episodes", poster_url("/t/31"), std::nullopt, false,
        std::nullopt}},
      {R"({"ratingKey":"32","type":"season","title":"Specials","leafCount":0})",
       false,
       {"32", "season", "Specials", "0 episodes", std::nullopt, std::nullopt, false, std::nullopt}},
      {R"({"ratingKey":"33","type":"season","title":"S"})",
       false,
       {"33", "season", "S", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}},
      // An episode on the home row shows its show; inside the show it does not.
      {R"({"ratingKey":"40","type":"episode","title":"E","grandparentTitle":"G","parentIndex":2,
           "index":5,"thumb":"/t/40","parentThumb":"/t/30","grandparentThumb":"/t/20",
           "viewCount":1})",
       false,
       {"40", "episode", "E", "G" + kDot + "S2" + kDot + "E5", poster_url("/t/20"), std::nullopt,
        true, std::nullopt}},
      {R"({"ratingKey":"40","type":"episode","title":"E","grandparentTitle":"G","parentIndex":2,
           "index":5,"thumb":"/t/40","parentThumb":"/t/30","grandparentThumb":"/t/20"})",
       true,
       {"40", "episode", "E", "S2" + kDot + "E5", poster_url("/t/40"), std::nullopt, false,
        std::nullopt}},
      {R"({"ratingKey":"41","type":"episode","title":"E","grandparentTitle":"G","index":5,
           "parentThumb":"/t/30","thumb":"/t/41"})",
       false,
       {"41", "episode", "E", "G" + kDot + "E5", poster_url("/t/30"), std::nullopt, false,
        std::nullopt}},
      {R"({"ratingKey":"42","type":"episode","title":"E","grandparentTitle":"G","thumb":"/t/42"})",
       false,
       {"42", "episode", "E", "G", poster_url("/t/42"), std::nullopt, false, std::nullopt}},
      {R"({"ratingKey":"43","type":"episode","title":"E","parentIndex":1,"index":3})",
       false,
       {"43", "episode", "E", "S1" + kDot + "E3", std::nullopt, std::nullopt, false, std::nullopt}},
      {R"({"ratingKey":"44","type":"episode","title":"E","parentIndex":1})",
       true,
       {"44", "episode", "E", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}},
      // Type names are compared exactly.
      {R"({"ratingKey":"45","type":"Episode","title":"E","year":2001,"index":3,
           "grandparentTitle":"G"})",
       false,
       {"45", "Episode", "E", "2001", std::nullopt, std::nullopt, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card(title_from(c.json), c.plain), c.want) << c.json;
  }
}

// Empty optionals are written as null rather than left out, so a reader finds the same eight keys
// on any card. Comparing text also pins the key order.
TEST(PlexCard, JsonFormWritesEveryKey) {
  const PlexCard c{"40", "episode", "E", std::nullopt, "/p", 0.5, true, std::nullopt};
  EXPECT_EQ(core::json::write_compact(to_json(c)),
            R"({"id":"40","type":"episode","title":"E","subtitle":null,"poster":"/p",)"
            R"("progress":0.5,"watched":true,"duration_sec":null})");
}

// The path travels as one query value, so an & inside it must become %26 or it would end the value
// early. A space becomes %20, not a plus sign.
TEST(PlexPoster, UrlEncodesThePath) {
  EXPECT_EQ(poster_url("/library/metadata/12/thumb/1700000000"),
            "/v1/plex/image?path=%2Flibrary%2Fmetadata%2F12%2Fthumb%2F1700000000&w=300&h=450");
  EXPECT_EQ(poster_url("/a b/c&d"), "/v1/plex/image?path=%2Fa%20b%2Fc%26d&w=300&h=450");
}

// An entry stays only if its type is exactly intro or credits and its end lies after its start:
// the commercial, the Intro and the 5000 to 5000 entry drop out. A missing final reads as false.
TEST(PlexMarkers, KeptInStartOrder) {
  const Metadata m = title_from(R"({"Marker":[
      {"type":"credits","startTimeOffset":90000,"endTimeOffset":95000,"final":true},
      {"type":"intro","startTimeOffset":10000,"endTimeOffset":20000},
      {"type":"commercial","startTimeOffset":1000,"endTimeOffset":2000},
      {"type":"Intro","startTimeOffset":1000,"endTimeOffset":2000},
      {"type":"intro","startTimeOffset":5000,"endTimeOffset":5000},
      {"type":"credits","startTimeOffset":10000,"endTimeOffset":10500}]})");
  const std::vector<PlexMarker> listed{
      {"credits", 90.0, 95.0, true}, {"intro", 10.0, 20.0, false}, {"credits", 10.0, 10.5, false}};
  EXPECT_EQ(collect_markers(m.markers), listed);
  // Two markers start at 10.0 seconds and keep their listed order, intro first, although the
  // credits end sooner. An unstable sort could swap them.
  const std::vector<PlexMarker> sorted{
      {"intro", 10.0, 20.0, false}, {"credits", 10.0, 10.5, false}, {"credits", 90.0, 95.0, true}};
  EXPECT_EQ(markers(m), sorted);
  EXPECT_EQ(core::json::write_compact(to_json(sorted[2])),
            R"({"type":"credits","start_sec":90.0,"end_sec":95.0,"final":true})");
}

// There is one thumbnail per started 5 seconds: 90000 ms gives 18, 90001 gives 19. Heights fit a
// width of 320, rounded down to an even number: 800 * 320 / 1920 is 133.3, so 132.
TEST(PlexPreview, CountAndHeight) {
  struct Case {
    std::string indexes;
    std::string size;
    // Must be one JSON member without a trailing comma, as it is spliced between others. The x
    // member is a filler for a part without any duration, which gives no facts, while a duration
    // of 0 gives a count of 0.
    std::string durations;
    std::optional<PreviewFacts> want;
  };
  const Case cases[] = {
      {"sd", R"("width":1920,"height":1080)", R"("duration":90000)", PreviewFacts{7, 18, 180}},
      {"sd", R"("width":1920,"height":800)", R"("duration":90001)", PreviewFacts{7, 19, 132}},
      {"sd", R"("width":3840,"height":1600)", R"("duration":5000)", PreviewFacts{7, 1, 132}},
      {"sd", R"("width":1280,"height":720)", R"("duration":0)", PreviewFacts{7, 0, 180}},
      // Very wide pictures still get thumbnails of at least 2 pixels.
      {"sd", R"("width":4000,"height":3)", R"("duration":10000)", PreviewFacts{7, 2, 2}},
      {"SD", R"("width":1280,"height":720)", R"("duration":90000)", std::nullopt},
      {"", R"("width":1280,"height":720)", R"("duration":90000)", std::nullopt},
      {"sd", R"("width":0,"height":720)", R"("duration":90000)", std::nullopt},
      {"sd", R"("width":1280,"height":720)", R"("x":0)", std::nullopt},
  };
  for (const auto& c : cases) {
    const Metadata m =
        title_from(R"({"Media":[{"Part":[{"id":7,"indexes":")" + c.indexes + "\"," + c.durations +
                   R"(,"Stream":[{"streamType":1,)" + c.size + "}]}]}]}");
    EXPECT_EQ(preview(m), c.want) << c.indexes << c.size << c.durations;
  }
  // The title's duration stands in for the part's.
  const Metadata m = title_from(
      R"({"duration":10001,"Media":[{"width":1280,"height":720,"Part":[{"id":3,"indexes":"sd"}]}]})");
  // With no stream listed, the size comes from the Media entry, and 10001 ms starts a third
  // thumbnail.
  EXPECT_EQ(preview(m), (PreviewFacts{3, 3, 180}));
}

// The order is theme, parentTheme, grandparentTheme, and the first one present decides alone:
// /music/1234 gives nothing although a usable parentTheme follows. The second value is the path
// segment after /library/metadata/, which must not be empty.
TEST(PlexTheme, FirstPresentThemeOnly) {
  struct Case {
    std::string json;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {R"({"theme":"/library/metadata/1234/theme/1600000000"})",
       std::pair<std::string, std::string>{"/library/metadata/1234/theme/1600000000", "1234"}},
      {R"({"grandparentTheme":"/library/metadata/77"})",
       std::pair<std::string, std::string>{"/library/metadata/77", "77"}},
      {R"({"parentTheme":"/library/metadata/5/theme/1","grandparentTheme":"/library/metadata/7"})",
       std::pair<std::string, std::string>{"/library/metadata/5/theme/1", "5"}},
      {R"({"theme":"/library/metadata/"})", std::nullopt},
      {R"({"theme":"/library/metadata//theme"})", std::nullopt},
      {R"({"theme":"/music/1234","parentTheme":"/library/metadata/5/theme/1"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    const Metadata m = title_from(c.json);
    const auto got = theme(m);
    // Presence must agree before the pairs are read: with got set and want empty, reading through
    // c.want below would be undefined.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (got) {
      EXPECT_EQ(got->first, c.want->first);
      EXPECT_EQ(got->second, c.want->second);
    }
  }
}

}  // namespace
}  // namespace keel::server::plex::map
