/*
 * Pins the exact JSON text and ids that the Jellyfin fragment builders make from Plex metadata,
 * along with the tick conversion, id cleaning and folder selection they sit beside. A typical case
 * parses a small Plex title with title_from, hands it to one builder and compares the compact
 * text, so member order and number format count as much as the values. Where JSON input can't
 * carry the value under test, such as infinity, the metadata is filled by hand.
 */
#include "keel/server/jellyfin/dto/fragments.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "plex/map_support.hpp"

namespace keel::server::jellyfin::dto {
namespace {

using plex::testing::title_from;

std::string compact(const core::json::Value& v) { return core::json::write_compact(v); }

// A tick is 100 ns, so 1.5 s is 15,000,000 ticks and 0.00000005 s is exactly half a tick, which
// rounds to 1 or -1 by its sign. Values too large are held at the int64 maximum, and NaN becomes
// 0.
TEST(JellyfinTicks, RoundHalfAwayFromZero) {
  EXPECT_EQ(ticks(1.5), 15'000'000);
  EXPECT_EQ(ticks(0.0), 0);
  EXPECT_EQ(ticks(0.00000005), 1);
  EXPECT_EQ(ticks(-0.00000005), -1);
  EXPECT_EQ(ticks(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ticks(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(ms_ticks(1500), 15'000'000);
  // The last millisecond count that fits: times 10,000 it stays 5,807 below the int64 maximum. One
  // millisecond more would overflow, so the next line expects the maximum instead.
  EXPECT_EQ(ms_ticks(922'337'203'685'477), 9'223'372'036'854'770'000);
  EXPECT_EQ(ms_ticks(922'337'203'685'478), std::numeric_limits<std::int64_t>::max());
}

TEST(JellyfinFragments, GenreItems) {
  // The genre number fills the low hex digits of the id (255 is ff). A genre without a number
  // still gets an item, with number 0.
  const auto m = title_from(R"({"Genre":[{"id":255,"tag":"Drama"},{"tag":"Home"}]})");
  EXPECT_EQ(compact(genre_items(m)), R"([{"Name":"Drama","Id":"67656e720000000000000000000000ff"},)"
                                     R"({"Name":"Home","Id":"67656e72000000000000000000000000"}])");
  EXPECT_EQ(compact(genre_items(title_from("{}"))), "[]");
}

TEST(JellyfinFragments, Scores) {
  // The source is the text before "://", or the whole image string when there is no scheme. The
  // integer 7 comes back as 7.0 because values are held as doubles.
  const auto m = title_from(R"({"Rating":[
      {"image":"rottentomatoes://image.rating.ripe","value":9.1,"type":"critic"},
      {"image":"themoviedb","value":7,"type":"audience"}]})");
  EXPECT_EQ(compact(scores(m)),
            R"([{"Source":"rottentomatoes","Kind":"critic","Value":9.1,)"
            R"("Image":"rottentomatoes://image.rating.ripe"},)"
            R"({"Source":"themoviedb","Kind":"audience","Value":7.0,"Image":"themoviedb"}])");
  // JSON has no infinity, so the writer must put null there to keep the output parseable.
  plex::Metadata odd;
  odd.ratings.push_back({"imdb://x", std::numeric_limits<double>::infinity(), "audience"});
  EXPECT_EQ(compact(scores(odd)),
            R"([{"Source":"imdb","Kind":"audience","Value":null,"Image":"imdb://x"}])");
}

TEST(JellyfinFragments, SegmentsFromMarkers) {
  // The intro is listed after the credits but starts earlier and comes out first. Each segment id
  // holds the rating key times 16 plus the position in the output: 5 x 16 = 80, hex 50, then 51.
  const auto m = title_from(R"({"ratingKey":"5","Marker":[
      {"type":"credits","startTimeOffset":3000000,"endTimeOffset":3100000},
      {"type":"intro","startTimeOffset":1500,"endTimeOffset":60000},
      {"type":"Intro","startTimeOffset":2000,"endTimeOffset":3000}]})");
  // "Intro" with a capital letter is no intro marker at all, so it is dropped before this.
  EXPECT_EQ(
      compact(segment_items(m, "706c6578000000000000000000000005")),
      R"([{"Id":"7365676d000000000000000000000050","ItemId":"706c6578000000000000000000000005",)"
      R"("Type":"Intro","StartTicks":15000000,"EndTicks":600000000},)"
      R"({"Id":"7365676d000000000000000000000051","ItemId":"706c6578000000000000000000000005",)"
      R"("Type":"Outro","StartTicks":30000000000,"EndTicks":31000000000}])");
}

TEST(JellyfinFragments, SegmentIdsOfThirdMarkerAndOddKeys) {
  plex::Metadata m;
  m.rating_key = "5";
  for (std::uint64_t s : {1000, 2000, 3000}) m.markers.push_back({"credits", s, s + 500, {}});
  EXPECT_EQ(segment_items(m, "x")[2]["Id"], "7365676d" + std::string(22, '0') + "52");
  m.rating_key = "jf_abc";  // not a number: 0
  EXPECT_EQ(segment_items(m, "x")[1]["Id"], "7365676d" + std::string(23, '0') + "1");
  m.rating_key = "18446744073709551615";  // K x 16 wraps
  EXPECT_EQ(segment_items(m, "x")[0]["Id"], "7365676d" + std::string(8, '0') + "fffffffffffffff0");
}

TEST(JellyfinFragments, OnlyExactIntroIsIntro) {
  // This overload takes markers that are already mapped, so the capitalised one isn't dropped here
  // but falls to Outro.
  const std::vector<plex::map::PlexMarker> markers{{"Intro", 1.0, 2.0, false},
                                                   {"intro", 3.0, 4.0, false}};
  const auto items = segment_items(markers, "7", "i");
  EXPECT_EQ(items[0]["Type"], "Outro");
  EXPECT_EQ(items[1]["Type"], "Intro");
}

TEST(JellyfinFragments, IdCleaningAndServerDigits) {
  EXPECT_EQ(without_dashes("706c6578-0000-0000-0000-000000000005"),
            "706c6578000000000000000000000005");
  EXPECT_EQ(without_dashes("0b0c--"), "0b0c");
  // Dashes and letters beyond f are skipped, capitals are kept, and reading stops after 16 digits.
  EXPECT_EQ(server_id_digits("9f1e-XYZ-a0B4c3d2e1f0a9b8c7d6"), "9f1ea0B4c3d2e1f0");
  EXPECT_EQ(server_id_digits("my pc"), "c");
  EXPECT_EQ(server_id_digits(""), "");
}

TEST(JellyfinFragments, FoldersToRead) {
  const std::set<std::string> folders{"/m/b", "/m/a", "/m/c"};
  // The predicate names the folders to leave out; the rest keep the order of the set.
  const auto got = folders_to_read(folders, [](const std::string& f) { return f == "/m/b"; });
  EXPECT_EQ(got, (std::vector<std::string>{"/m/a", "/m/c"}));
  EXPECT_TRUE(folders_to_read(folders, [](const std::string&) { return true; }).empty());
}

}  // namespace
}  // namespace keel::server::jellyfin::dto
