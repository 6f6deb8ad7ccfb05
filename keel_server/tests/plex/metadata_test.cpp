/*
 * Checks how read_answer builds a Metadata record, the title at the top of the Plex tree, with its
 * lists of tags, ratings, markers, images and versions. One full episode document serves twice:
 * first to check the fields it fills, then cut at every length to compare the errors with those of
 * the plain JSON parser. The other tests cover defaults, the array form, number limits and
 * refusals with their exact messages. Comparing whole records matters here, because it also shows
 * that no other field was set by accident.
 */
#include "keel/server/plex/model/metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/plex/model/reading.hpp"
#include "plex/expect_read.hpp"

namespace plex = keel::server::plex;

namespace {

using plex::testing::expect_failures;

// Besides the listed keys this holds unlisted ones, such as "key", lower-case "guid" and "rating",
// and "alt" in the image, which must be skipped. Some list elements are arrays instead of objects,
// so both forms are read within one list. It must stay valid JSON throughout, or the cutting test
// below would meet an error before the cut.
constexpr std::string_view kEpisode = R"j({
  "ratingKey": "4242", "key": "/library/metadata/4242", "guid": "plex://episode/abc",
  "type": "episode", "title": "Pilot", "titleSort": "Pilot", "year": 2001,
  "summary": "It begins.", "thumb": "/library/metadata/4242/thumb/1", "art": "/art/1",
  "parentTitle": "Season 1", "parentThumb": "/p/thumb", "parentIndex": 1,
  "grandparentTitle": "The Show", "grandparentThumb": "/g/thumb", "grandparentArt": "/g/art",
  "theme": "/t", "parentTheme": "/pt", "grandparentTheme": "/gt",
  "parentRatingKey": "4241", "grandparentRatingKey": "4240",
  "addedAt": 1700000000, "lastViewedAt": -5, "originallyAvailableAt": "2001-09-09",
  "childCount": 0, "index": 3, "duration": 2700000, "viewOffset": 60000, "viewCount": 2,
  "leafCount": 1, "viewedLeafCount": 1, "userRating": 8, "librarySectionID": 2,
  "playlistItemID": 9, "playlistType": "video", "studio": "Studio", "contentRating": "TV-14",
  "audienceRating": 7.5, "rating": 9.1,
  "Rating": [{"image": "imdb://image.rating", "value": 8.2, "type": "audience"},
             {"image": "rottentomatoes://image.rating.ripe", "value": 9, "type": "critic"}],
  "Guid": [{"id": "imdb://tt0000001"}, {"id": "tmdb://42"}, ["tvdb://7"]],
  "Country": [{"tag": "Iceland"}], "tagline": "Hello.",
  "Role": [{"id": 1, "tag": "A. Actor", "role": "Hero", "thumb": "https://x/a.jpg"},
           [2, "B. Actor", "Villain"]],
  "Director": [{"tag": "D. Rector"}], "Writer": [{"tag": "W. Riter"}],
  "Genre": [{"id": 5, "tag": "Drama"}],
  "Media": [{"videoCodec": "hevc", "Part": [{"id": 77, "key": "/library/parts/77/f.mkv"}]}],
  "Marker": [{"type": "intro", "startTimeOffset": 1000, "endTimeOffset": 61000,
              "final": false},
             {"type": "credits", "startTimeOffset": 2600000, "endTimeOffset": 2700000,
              "final": true}],
  "Image": [{"alt": "x", "type": "clearLogo", "url": "/library/metadata/4240/clearLogo/1"}]
})j";

TEST(PlexMetadata, EveryKey) {
  const auto m = plex::read_answer<plex::Metadata>(kEpisode);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->rating_key, "4242");
  EXPECT_EQ(m->type, "episode");
  EXPECT_EQ(m->title, "Pilot");
  EXPECT_EQ(m->title_sort, "Pilot");
  EXPECT_EQ(m->year, 2001u);
  EXPECT_EQ(m->summary, "It begins.");
  EXPECT_EQ(m->thumb, "/library/metadata/4242/thumb/1");
  EXPECT_EQ(m->art, "/art/1");
  EXPECT_EQ(m->parent_title, "Season 1");
  EXPECT_EQ(m->parent_thumb, "/p/thumb");
  EXPECT_EQ(m->parent_index, 1u);
  EXPECT_EQ(m->grandparent_title, "The Show");
  EXPECT_EQ(m->grandparent_thumb, "/g/thumb");
  EXPECT_EQ(m->grandparent_art, "/g/art");
  EXPECT_EQ(m->theme, "/t");
  EXPECT_EQ(m->parent_theme, "/pt");
  EXPECT_EQ(m->grandparent_theme, "/gt");
  EXPECT_EQ(m->parent_rating_key, "4241");
  EXPECT_EQ(m->grandparent_rating_key, "4240");
  EXPECT_EQ(m->added_at, 1700000000);
  // Times are signed, so a moment before 1970 is kept as it is.
  EXPECT_EQ(m->last_viewed_at, -5);
  EXPECT_EQ(m->originally_available_at, "2001-09-09");
  // A zero in the document is a present value and must not turn into an absent one.
  EXPECT_EQ(m->child_count, 0u);
  EXPECT_EQ(m->index, 3u);
  EXPECT_EQ(m->duration, 2700000u);
  EXPECT_EQ(m->view_offset, 60000u);
  EXPECT_EQ(m->view_count, 2u);
  EXPECT_EQ(m->leaf_count, 1u);
  EXPECT_EQ(m->viewed_leaf_count, 1u);
  EXPECT_EQ(m->user_rating, 8.0);
  EXPECT_EQ(m->library_section_id, 2u);
  EXPECT_EQ(m->playlist_item_id, 9u);
  EXPECT_EQ(m->playlist_type, "video");
  EXPECT_EQ(m->studio, "Studio");
  EXPECT_EQ(m->content_rating, "TV-14");
  EXPECT_EQ(m->audience_rating, 7.5);
  // The upper-case "Rating" list fills this; the single "rating" of 9.1 goes nowhere. The whole
  // number 9 becomes 9.0.
  EXPECT_EQ(m->ratings,
            (std::vector<plex::Score>{{"imdb://image.rating", 8.2, "audience"},
                                      {"rottentomatoes://image.rating.ripe", 9.0, "critic"}}));
  EXPECT_EQ(m->guids, (std::vector<plex::Guid>{{"imdb://tt0000001"}, {"tmdb://42"}, {"tvdb://7"}}));
  // A tag holds id, tag, role and thumb in that order, and {} stands for an absent optional.
  EXPECT_EQ(m->countries, (std::vector<plex::Tag>{{std::nullopt, "Iceland", {}, {}}}));
  EXPECT_EQ(m->tagline, "Hello.");
  // The second role came as the array [2, "B. Actor", "Villain"], so the fourth place, its thumb,
  // stays absent.
  EXPECT_EQ(m->roles, (std::vector<plex::Tag>{{1, "A. Actor", "Hero", "https://x/a.jpg"},
                                              {2, "B. Actor", "Villain", std::nullopt}}));
  EXPECT_EQ(m->directors, (std::vector<plex::Tag>{{std::nullopt, "D. Rector", {}, {}}}));
  EXPECT_EQ(m->writers, (std::vector<plex::Tag>{{std::nullopt, "W. Riter", {}, {}}}));
  EXPECT_EQ(m->genres, (std::vector<plex::Tag>{{5, "Drama", {}, {}}}));
  ASSERT_EQ(m->media.size(), 1u);
  EXPECT_EQ(m->media[0].video_codec, "hevc");
  ASSERT_EQ(m->media[0].parts.size(), 1u);
  EXPECT_EQ(m->media[0].parts[0].id, 77u);
  EXPECT_EQ(m->markers, (std::vector<plex::Marker>{{"intro", 1000, 61000, false},
                                                   {"credits", 2600000, 2700000, true}}));
  EXPECT_EQ(m->images,
            (std::vector<plex::Image>{{"clearLogo", "/library/metadata/4240/clearLogo/1"}}));
  // The document has no key for this field or the next, so both must keep their defaults after a
  // full read.
  EXPECT_FALSE(m->favorite);
  EXPECT_EQ(m->tvmaze_url, std::nullopt);
}

// The same expected record is built up step by step, so each block relies on the values the block
// before it left there.
TEST(PlexMetadata, DefaultsAndArrayForm) {
  const auto only_key = plex::read_answer<plex::Metadata>(R"({"ratingKey": "123"})");
  ASSERT_TRUE(only_key);
  plex::Metadata expected;
  expected.rating_key = "123";
  EXPECT_EQ(*only_key, expected);
  EXPECT_EQ(*plex::read_answer<plex::Metadata>("{}"), plex::Metadata{});
  EXPECT_EQ(*plex::read_answer<plex::Metadata>("[]"), plex::Metadata{});

  // The first three places are the rating key, the type and the title; the places after them keep
  // their defaults.
  const auto three = plex::read_answer<plex::Metadata>(R"(["1", "movie", "Film"])");
  ASSERT_TRUE(three);
  expected.rating_key = "1";
  expected.type = "movie";
  expected.title = "Film";
  EXPECT_EQ(*three, expected);

  // 47 places: optional fields null, lists [] (37 to 39 and 41 to 47), the last is "Image".
  std::string all = R"(["k","t","x")";
  // The three strings take places 1 to 3, so this adds 4 to 46 and leaves the last for each
  // document below. Place 40 is an optional field among the lists and takes null, while a list
  // given null would be refused.
  for (int place = 4; place <= 46; ++place) {
    all += (place >= 37 && place != 40) ? ",[]" : ",null";
  }
  const auto full = plex::read_answer<plex::Metadata>(all + R"(,[{"type":"logo","url":"/u"}]])");
  ASSERT_TRUE(full) << full.error().text();
  expected.images = {{"logo", "/u"}};
  expected.rating_key = "k";
  expected.type = "t";
  expected.title = "x";
  EXPECT_EQ(*full, expected);
  // Here [] fills place 47 and the 1 is the 48th value, one too many.
  const auto over = plex::read_answer<plex::Metadata>(all + ",[],1]");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "invalid length, expected struct Metadata with at most 47 elements");
}

TEST(PlexMetadata, NumbersAndLists) {
  struct Case {
    std::string doc;
    plex::Metadata want;
  };
  // Builds the expected record from a default one plus the few fields a row sets, so each row
  // names only what its document changes.
  auto with = [](auto set) {
    plex::Metadata m;
    set(m);
    return m;
  };
  // Numbers at the edge of their type must pass: 4294967295 for 32 bits, INT64_MIN for a time,
  // UINT64_MAX for a duration. One step beyond the first of these is refused in the next test.
  // Null is fine for an optional field, and {} or [] inside a list gives a default element instead
  // of being dropped.
  const Case reads[] = {
      {R"({"year": null})", {}},
      {R"({"year": 4294967295})", with([](auto& m) { m.year = 4294967295u; })},
      {R"({"addedAt": -1})", with([](auto& m) { m.added_at = -1; })},
      {R"({"addedAt": -9223372036854775808})", with([](auto& m) { m.added_at = INT64_MIN; })},
      {R"({"duration": 18446744073709551615})", with([](auto& m) { m.duration = UINT64_MAX; })},
      {R"({"userRating": 8, "audienceRating": null})", with([](auto& m) { m.user_rating = 8.0; })},
      {R"({"Genre": []})", {}},
      {R"({"guid": "plex://movie/1", "rating": 7.1, "Guid": [{"id": "imdb://tt1"}],
           "Rating": [{"value": 7}]})",
       with([](auto& m) {
         m.guids = {{"imdb://tt1"}};
         // The score is 7.0 from the list and not 7.1 from the lower-case key, whose name differs
         // only in case.
         m.ratings = {{"", 7.0, ""}};
       })},
      {R"({"Marker": [{"type": "intro", "startTimeOffset": 5, "final": null}]})", with([](auto& m) {
         // A marker without an end has 0 there, as that field is a plain number; only `final` can
         // be absent.
         m.markers = {{"intro", 5, 0, std::nullopt}};
       })},
      {R"({"Rating": [{}], "Image": [{}], "Guid": [[]]})", with([](auto& m) {
         m.ratings = {plex::Score{}};
         m.images = {plex::Image{}};
         m.guids = {plex::Guid{}};
       })},
      {R"({"Role": [{"tag": "Someone"}]})", with([](auto& m) {
         m.roles = {{std::nullopt, "Someone", std::nullopt, std::nullopt}};
       })},
  };
  for (const auto& c : reads) {
    const auto m = plex::read_answer<plex::Metadata>(c.doc);
    ASSERT_TRUE(m) << c.doc << ": " << m.error().text();
    EXPECT_EQ(*m, c.want) << c.doc;
  }
}

// Each number is refused just past its range, such as 4294967296 for a year, with "invalid value";
// a wrong kind says "invalid type". Fields that are not optional refuse null, as `type` and the
// lists do. A repeated listed key fails even when both values are equal. A bare string does not
// stand for a record, so a guid must be an object or an array.
TEST(PlexMetadata, RefusedValues) {
  expect_failures<plex::Metadata>({
      {R"({"ratingKey": 123})",
       "field `ratingKey`: invalid type: integer `123`, expected a string at line 1 column 15"},
      {R"({"type": null})",
       "field `type`: invalid type: null, expected a string at line 1 "
       "column 10"},
      {R"({"year": "2001"})",
       "field `year`: invalid type: string, expected u32 at line 1 column 10"},
      {R"({"year": 2001.5})",
       "field `year`: invalid type: floating point `2001.5`, expected u32 at line 1 column 10"},
      {R"({"year": -1})",
       "field `year`: invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {R"({"year": 4294967296})",
       "field `year`: invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {R"({"duration": -1})",
       "field `duration`: invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"addedAt": 9223372036854775808})",
       "field `addedAt`: invalid value: integer `9223372036854775808`, expected i64 at line 1 "
       "column 13"},
      {R"({"addedAt": 1.5})",
       "field `addedAt`: invalid type: floating point `1.5`, expected i64 at line 1 column 13"},
      {R"({"userRating": "8"})",
       "field `userRating`: invalid type: string, expected f64 at line 1 column 16"},
      {R"({"Genre": null})",
       "field `Genre`: invalid type: null, expected a sequence at line 1 column 11"},
      {R"({"Genre": {}})",
       "field `Genre`: invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"Genre": [{"tag": null}]})",
       "field `tag`: invalid type: null, expected a string at line 1 column 20"},
      {R"({"Role": [[1, "a", "b", "c", "d"]]})",
       "invalid length, expected struct Tag with at most 4 elements at line 1 column 30"},
      {R"({"Marker": [{"endTimeOffset": null}]})",
       "field `endTimeOffset`: invalid type: null, expected u64 at line 1 column 31"},
      {R"({"Marker": [{"final": 1}]})",
       "field `final`: invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {R"({"Rating": [{"value": null}]})",
       "field `value`: invalid type: null, expected f64 at line 1 column 23"},
      {R"({"Image": [{"url": 5}]})",
       "field `url`: invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"Guid": ["imdb://tt1"]})",
       "field `Guid`: invalid type: string, expected struct Guid at line 1 column 11"},
      {R"({"Media": [{"Part": [{"id": -3}]}]})",
       "field `id`: invalid value: integer `-3`, expected u64 at line 1 column 29"},
      {R"({"title": "A", "type": "movie", "title": "A"})",
       "duplicate field `title` at line 1 column 39"},
      {R"({"Media": [], "Media": []})", "duplicate field `Media` at line 1 column 21"},
  });
}

// The loop runs from the empty text to the full text less its last character, so no cut is a
// complete document.
TEST(PlexMetadata, EveryCutOfAGoodTitleFailsLikeTheParser) {
  // Each prefix is malformed only by its end, so the record read must report what the plain
  // parse reports, at the same place.
  for (std::size_t n = 0; n < kEpisode.size(); ++n) {
    // Slices the constant without copying; the literal behind it lives as long as the program, so
    // each view stays valid.
    const std::string_view cut = kEpisode.substr(0, n);
    const auto m = plex::read_answer<plex::Metadata>(cut);
    const auto v = keel::core::json::parse(cut);
    ASSERT_FALSE(m) << n;
    ASSERT_FALSE(v) << n;
    // The full text is compared, line and column included, so a record read that stopped elsewhere
    // or used other words would fail here. The cut length is printed to find the spot.
    EXPECT_EQ(m.error().text(), v.error().text()) << n;
  }
}

// A key that differs only in case is skipped with its value, whatever its type, so "Title" with 5
// neither fails nor counts as a duplicate of "title". The rating key stays empty because
// "RatingKey" is not its name.
TEST(PlexMetadata, CaseDiffersMeansUnlisted) {
  const auto m = plex::read_answer<plex::Metadata>(
      R"({"Title": 5, "RatingKey": null, "genre": {}, "media": 1, "title": "x"})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->title, "x");
  EXPECT_EQ(m->rating_key, "");
}

}  // namespace
