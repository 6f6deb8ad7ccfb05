/*
 * Feeds Plex-style titles, given as JSON or built as plex::Metadata, through the functions that
 * make Jellyfin records, and compares the results with expected records. Whole-record tests
 * compare serialised text, so an extra member, a missing one or an integer written as a float
 * makes them fail; the others look at chosen members. Expected JSON goes through fixture(), which
 * fills in placeholders and writes it with the same writer as the actual record. kContext is the
 * one piece of state the item() tests share, and it is constant, so the tests can run in any
 * order. The last tests pin down the date text and the writer itself, on which the text
 * comparisons rest.
 */
#include "keel/server/jellyfin/dto/item.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "keel/server/jellyfin/dto/ids.hpp"
#include "plex/map_support.hpp"

namespace keel::server::jellyfin::dto {
namespace {

using plex::testing::title_from;

// The first value comes back as ServerId in the expected whole records, so changing it means
// changing those literals too. Enhancement is off for each item() call here.
const ItemContext kContext{"766f726c00000000aaaabbbbccccdddd", enhancer::EnhanceLevel::off()};

std::string text(const Record& r) { return write_record(r); }
// A whole record written as JSON text, in the writer's form (keys sorted, integers and floats
// as written). "@STUDIO@" stands for the id of the studio Warner; a media source's
// "MediaStreams" given as "@STREAMS@" repeats the record's own.
std::string fixture(std::string json) {
  // Replacement works on the raw text before parsing, so the placeholder may stand anywhere inside
  // a JSON string. Each search starts again from the beginning, so the loop ends only because the
  // id put in does not itself contain the placeholder.
  const std::string studio = "@STUDIO@";
  for (auto at = json.find(studio); at != std::string::npos; at = json.find(studio)) {
    json.replace(at, studio.size(), studio_id("Warner"));
  }
  // Parsing and writing again brings the literal into the writer's form, so member order and white
  // space in an expected literal do not matter. Array order still does, and so does the number's
  // form: 8 and 8.0 give different text.
  Record r = Record::parse(json);
  if (r.contains("MediaSources")) {
    for (auto& source : r["MediaSources"]) {
      // The streams are copied from the top level of the record, which ties the two lists
      // together: an expected record cannot describe one set of streams for the item and another
      // for its source.
      if (source["MediaStreams"] == "@STREAMS@") source["MediaStreams"] = r["MediaStreams"];
    }
  }
  return text(r);
}

// Holds entries that must be dropped next to ones that must be kept: a country with an empty tag,
// a role without an id, a guid with the plex scheme and a director with an empty role. The frame
// size appears on the video stream but not on Media, so the record's Width and Height have to come
// from the stream.
constexpr std::string_view kHeat = R"J({"ratingKey":"12345","type":"movie","title":"Heat",
  "summary":"","year":1995,"originallyAvailableAt":"1995-12-15","addedAt":1700000000,
  "duration":10200000,"viewOffset":2550000,"viewCount":2,"lastViewedAt":0,"userRating":8,
  "audienceRating":8.3,"studio":"Warner","contentRating":"R","tagline":"A crime saga",
  "thumb":"/library/metadata/12345/thumb/1699","art":"/library/metadata/12345/art/1700",
  "Rating":[{"image":"rottentomatoes://image.rating.ripe","value":8.7,"type":"critic"}],
  "Guid":[{"id":"imdb://tt0113277"},{"id":"tmdb://949"},{"id":"plex://movie/5d77"}],
  "Country":[{"tag":"USA"},{"tag":""}],
  "Genre":[{"id":7,"tag":"Crime"},{"tag":"Untagged"}],
  "Role":[{"id":1,"tag":"Al Pacino","role":"Hanna","thumb":"http://x/1.jpg"},{"tag":"Nobody"}],
  "Director":[{"id":2,"tag":"Michael Mann","role":""}],
  "Image":[{"type":"clearLogo","url":"/library/metadata/12345/clearLogo/5"}],
  "Media":[{"Part":[{"id":9,"key":"/library/parts/9/1/file.mkv","size":1000,
    "duration":10200000,"container":"mkv","Stream":[
    {"id":1,"streamType":1,"codec":"h264","width":1920,"height":1080,"frameRate":23.976,
     "bitDepth":8,"displayTitle":"1080p"},
    {"id":2,"streamType":2,"codec":"aac","channels":2,"languageCode":"eng","language":"English",
     "selected":true,"displayTitle":"English (AAC Stereo)"}]}]}]})J";

// Times are multiplied by 10000 to become ticks: viewOffset 2550000 gives 25500000000, and 2550000
// of 10200000 is 25.0 percent. The key 12345 is 3039 in hex at the end of the item id. A person id
// is four times the tag id plus a number for the job: actor 1 gives 4, director 2 gives 9. The
// critic score 8.7 is scaled to 87.0. A lastViewedAt of 0 still counts as a date, and stream
// indexes follow position from 0, not Plex's stream ids.
TEST(JellyfinItemRecord, PlexMovieWholeRecord) {
  const auto id = std::string("706c6578000000000000000000003039");
  EXPECT_EQ(text(item(kContext, title_from(std::string(kHeat)))), fixture(R"J({
    "Name": "Heat", "ServerId": "766f726c00000000aaaabbbbccccdddd",
    "Id": "706c6578000000000000000000003039", "Type": "Movie", "MediaType": "Video",
    "IsFolder": false, "LocationType": "FileSystem",
    "UserData": {"PlaybackPositionTicks": 25500000000, "PlayCount": 2, "IsFavorite": false,
      "Played": true, "Key": "706c6578000000000000000000003039",
      "ItemId": "706c6578000000000000000000003039", "Rating": 8.0, "Likes": true,
      "LastPlayedDate": "1970-01-01T00:00:00.0000000Z", "PlayedPercentage": 25.0},
    "ProductionYear": 1995, "Overview": "", "RunTimeTicks": 102000000000,
    "PremiereDate": "1995-12-15T00:00:00.0000000Z", "DateCreated": "2023-11-14T22:13:20.0000000Z",
    "People": [
      {"Name": "Al Pacino", "Id": "70657273000000000000000000000004", "Type": "Actor",
       "Role": "Hanna", "PrimaryImageTag": "p"},
      {"Name": "Michael Mann", "Id": "70657273000000000000000000000009", "Type": "Director"}],
    "Genres": ["Crime", "Untagged"],
    "GenreItems": [{"Name": "Crime", "Id": "67656e72000000000000000000000007"},
      {"Name": "Untagged", "Id": "67656e72000000000000000000000000"}],
    "Studios": [{"Name": "Warner", "Id": "@STUDIO@"}],
    "OfficialRating": "R", "CommunityRating": 8.3, "CriticRating": 87.0,
    "VorelanScores": [{"Source": "rottentomatoes", "Kind": "critic", "Value": 8.7,
      "Image": "rottentomatoes://image.rating.ripe"}],
    "ProviderIds": {"Imdb": "tt0113277", "Tmdb": "949"},
    "ProductionLocations": ["USA"], "Taglines": ["A crime saga"],
    "ImageTags": {"Primary": "1699", "Logo": "5"}, "BackdropImageTags": ["1700"],
    "PrimaryImageAspectRatio": 0.6666666666666666,
    "Width": 1920, "Height": 1080, "VideoType": "VideoFile",
    "MediaStreams": [
      {"Index": 0, "Type": "Video", "Codec": "h264", "IsDefault": true, "IsInterlaced": false,
       "IsForced": false, "IsHearingImpaired": false, "IsExternal": false,
       "IsTextSubtitleStream": false, "SupportsExternalStream": false, "VideoRange": "SDR",
       "VideoRangeType": "SDR", "AudioSpatialFormat": "None", "Width": 1920, "Height": 1080,
       "BitDepth": 8, "RealFrameRate": 23.976, "AverageFrameRate": 23.976,
       "DisplayTitle": "1080p"},
      {"Index": 1, "Type": "Audio", "Codec": "aac", "IsDefault": true, "IsInterlaced": false,
       "IsForced": false, "IsHearingImpaired": false, "IsExternal": false,
       "IsTextSubtitleStream": false, "SupportsExternalStream": false, "VideoRange": "Unknown",
       "VideoRangeType": "Unknown", "AudioSpatialFormat": "None",
       "DisplayTitle": "English (AAC Stereo)", "Language": "eng", "Channels": 2}],
    "MediaSources": [{"Container": "mkv", "DefaultAudioStreamIndex": 1, "Formats": [],
      "GenPtsInput": false, "HasSegments": false, "Id": "706c6578000000000000000000003039",
      "IgnoreDts": false, "IgnoreIndex": false, "IsInfiniteStream": false, "IsRemote": false,
      "MediaAttachments": [], "MediaStreams": "@STREAMS@", "Name": "Heat",
      "Path": "/Videos/706c6578000000000000000000003039/stream.mkv", "Protocol": "File",
      "ReadAtNativeFramerate": false, "RequiredHttpHeaders": {}, "RequiresClosing": false,
      "RequiresLooping": false, "RequiresOpening": false, "RunTimeTicks": 102000000000,
      "Size": 1000, "SupportsDirectPlay": true, "SupportsDirectStream": false,
      "SupportsProbing": false, "SupportsTranscoding": false, "TranscodingSubProtocol": "http",
      "Type": "Default", "UseMostCompatibleTranscodingProfile": false}]
  })J"));
}

// The reference points into r, so r must outlive its use; the test below keeps its record in a
// local for that reason.
const Record& member(const Record& r, const char* key) { return r.at(key); }

// An episode borrows from its parents: the show's thumb, art and logo are reported under the
// Series and Parent members, while its own thumb serves as both Primary and Thumb. Image tags are
// the last path segment, so ".../thumb/22" gives "22". The show's art must not leak into the
// episode's own BackdropImageTags, which stay empty.
TEST(JellyfinItemRecord, PlexEpisodeWithPreviewAndShowArt) {
  const auto ep = title_from(R"J({"ratingKey":"501","type":"episode","title":"Pilot","index":1,
    "parentIndex":2,"parentRatingKey":"500","grandparentRatingKey":"400",
    "parentTitle":"Season 2","grandparentTitle":"Show","thumb":"/library/metadata/501/thumb/11",
    "grandparentThumb":"/library/metadata/400/thumb/22","grandparentArt":"/library/metadata/400/art/33",
    "Image":[{"type":"clearLogo","url":"/library/metadata/400/clearLogo/44"}],
    "Media":[{"width":1280,"height":720,"Part":[{"id":7,"key":"/library/parts/7/1/file.mp4",
      "indexes":"sd","duration":12000,"Stream":[{"id":70,"streamType":1,"codec":"hevc",
      "width":1280,"height":720,"colorTrc":"smpte2084"}]}]}]})J");
  const Record r = item(kContext, ep);
  const std::string series = item_id("400");
  const std::string season = item_id("500");
  // The table holds ready-made Record values, so strings, numbers, arrays and objects can be
  // compared in one loop. The checks are non-fatal and the trace names the key, so one run reports
  // each member that differs.
  for (const auto& [key, value] : std::vector<std::pair<const char*, Record>>{
           {"Type", "Episode"},
           {"IndexNumber", 1},
           {"ParentIndexNumber", 2},
           {"SeriesName", "Show"},
           {"SeasonName", "Season 2"},
           {"SeriesId", series},
           {"SeriesPrimaryImageTag", "22"},
           {"ParentBackdropItemId", series},
           {"ParentBackdropImageTags", Record::array({"33"})},
           {"SeasonId", season},
           {"ParentId", season},
           {"ImageTags", Record{{"Primary", "11"}, {"Thumb", "11"}}},
           {"ParentLogoItemId", series},
           {"ParentLogoImageTag", "44"},
           {"BackdropImageTags", Record::array()},
           {"Width", 1280},
           {"Height", 720}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(member(r, key), value);
  }
  // Compared as text rather than as a number, which also fixes the digits the writer prints for
  // 16/9.
  EXPECT_EQ(text(member(r, "PrimaryImageAspectRatio")), "1.7777777777777777");
  // Previews are grouped by item id and then by width. The height follows the picture's shape, 320
  // * 720 / 1280 = 180, and a part of 12000 at an interval of 5000 has two full intervals and a
  // remainder, giving 3 thumbnails.
  EXPECT_EQ(text(member(r, "Trickplay")),
            R"J({")J" + item_id("501") +
                R"J(":{"320":{"Bandwidth":0,"Height":180,"Interval":5000,"ThumbnailCount":3,)J"
                R"J("TileHeight":1,"TileWidth":1,"Width":320}}})J");
  EXPECT_EQ(member(r, "MediaStreams")[0]["VideoRangeType"], "HDR10");
  EXPECT_EQ(member(r, "MediaSources")[0]["MediaStreams"], member(r, "MediaStreams"));
  // The duration of 12000 belongs to the part, not to the title, and it is not promoted to the
  // item's run time. DisplayPreferencesId is kept for folder-like items, which an episode is not.
  EXPECT_FALSE(r.contains("RunTimeTicks"));
  EXPECT_FALSE(r.contains("DisplayPreferencesId"));
}

// A key starting with "i_" gets another id prefix than a numeric Plex key, and the parent shares
// that prefix with the number zero. Without Media in the title there are no MediaSources,
// MediaStreams or Width, yet VideoType remains. An addedAt of -1 is a real time, one second before
// 1970, not a marker for "no date".
TEST(JellyfinItemRecord, FolderMovieWholeRecord) {
  const auto m = title_from(R"J({"ratingKey":"i_aaaaaaaaaaaaaaab","type":"movie","title":"Home",
    "addedAt":-1})J");
  EXPECT_EQ(text(item(kContext, m)), fixture(R"J({
    "Name": "Home", "ServerId": "766f726c00000000aaaabbbbccccdddd",
    "Id": "66696c65000000000000000000000001", "Type": "Movie", "MediaType": "Video",
    "IsFolder": false, "LocationType": "FileSystem",
    "UserData": {"PlaybackPositionTicks": 0, "PlayCount": 0, "IsFavorite": false,
      "Played": false, "Key": "66696c65000000000000000000000001",
      "ItemId": "66696c65000000000000000000000001"},
    "DateCreated": "1969-12-31T23:59:59.0000000Z",
    "ImageTags": {}, "BackdropImageTags": [], "VideoType": "VideoFile",
    "ParentId": "66696c65000000000000000000000000"})J"));
}

TEST(JellyfinItemRecord, FoldersAndOtherTypes) {
  // The folder flag stands for two results at once: the value of IsFolder and whether
  // DisplayPreferencesId is present.
  struct Case {
    const char* json;
    const char* type;
    const char* media_type;
    bool folder;
  };
  // The checks after the loop pick entries by position, cases[1] to cases[4], so add new cases at
  // the end or adjust those indexes.
  const Case cases[] = {
      {R"({"ratingKey":"3","type":"clip","title":"c","Media":[{"width":640,"height":480,
         "Part":[{"id":1,"key":"/p/1.mp4"}]}]})",
       "Video", "Unknown", false},
      {R"({"ratingKey":"4","type":"playlist","title":"p","leafCount":12})", "Playlist", "Video",
       true},
      {R"({"ratingKey":"5","type":"collection","title":"b","childCount":3})", "BoxSet", "Unknown",
       true},
      {R"({"ratingKey":"6","type":"show","title":"s","childCount":2,"leafCount":20})", "Series",
       "Unknown", true},
      {R"({"ratingKey":"7","type":"season","title":"s1","parentRatingKey":"6","parentTitle":"s",
         "parentThumb":"/library/metadata/6/thumb/9","leafCount":10})",
       "Season", "Unknown", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Record r = item(kContext, title_from(c.json));
    EXPECT_EQ(r["Type"], c.type);
    EXPECT_EQ(r["MediaType"], c.media_type);
    EXPECT_EQ(r["IsFolder"], c.folder);
    EXPECT_EQ(r.contains("DisplayPreferencesId"), c.folder);
    // The poster shape of 2/3 applies to each of these types, even to the clip whose media is 640
    // by 480: the ratio describes the primary image, not the video.
    EXPECT_EQ(r["PrimaryImageAspectRatio"], 2.0 / 3.0);
    for (const char* absent : {"Width", "Height", "VideoType", "Trickplay", "MediaSources"}) {
      EXPECT_FALSE(r.contains(absent)) << absent;
    }
  }
  const Record playlist = item(kContext, title_from(cases[1].json));
  // ChildCount has different sources. The playlist has just a leafCount, 12, and uses it; the
  // collection uses its childCount, 3. The show carries both, so childCount 2 becomes ChildCount
  // and leafCount 20 becomes RecursiveItemCount. The season counts its leaves, 10.
  EXPECT_EQ(playlist["ChildCount"], 12);
  EXPECT_EQ(item(kContext, title_from(cases[2].json))["ChildCount"], 3);
  const Record show = item(kContext, title_from(cases[3].json));
  EXPECT_EQ(show["ChildCount"], 2);
  EXPECT_EQ(show["RecursiveItemCount"], 20);
  EXPECT_FALSE(show.contains("ParentId"));
  const Record season = item(kContext, title_from(cases[4].json));
  // For a season the direct parent is the show, so SeriesId and ParentId agree, whereas an
  // episode's ParentId is its season.
  EXPECT_EQ(season["SeriesId"], item_id("6"));
  EXPECT_EQ(season["ParentId"], item_id("6"));
  EXPECT_EQ(season["SeriesName"], "s");
  EXPECT_EQ(season["SeriesPrimaryImageTag"], "9");
  EXPECT_EQ(season["ChildCount"], 10);

  // A show with an "fs_" key keeps its 16 hex digits in the low half of the id, and its parent is
  // the fixed shows library. The Plex show above has no ParentId at all.
  const Record folder_show = item(
      kContext, title_from(R"({"ratingKey":"fs_0123456789abcdef","type":"show","title":"s"})"));
  EXPECT_EQ(folder_show["ParentId"], kShowsLibraryId);
  EXPECT_EQ(folder_show["Id"], "66736877000000000123456789abcdef");
  EXPECT_FALSE(folder_show.contains("PrimaryImageAspectRatio"));
  // Titles with "i_" keys differ by type: the episode gets a 16/9 ratio, while the movie in
  // FolderMovieWholeRecord has none.
  const Record folder_episode = item(
      kContext, title_from(R"({"ratingKey":"i_aaaaaaaaaaaaaaac","type":"episode","title":"e"})"));
  EXPECT_EQ(folder_episode["PrimaryImageAspectRatio"], 16.0 / 9.0);
}

TEST(JellyfinItemRecord, NoDateMeansNoPremiereOrYear) {
  // A release date of 1970-01-01 is treated as no date, and the year that comes with it is dropped
  // too. This differs from lastViewedAt and addedAt, where values at or below zero are still
  // written as dates.
  const Record none = item(
      kContext,
      title_from(
          R"({"ratingKey":"1","type":"movie","title":"t","year":1970,"originallyAvailableAt":"1970-01-01"})"));
  EXPECT_FALSE(none.contains("PremiereDate"));
  EXPECT_FALSE(none.contains("ProductionYear"));
  const Record dated = item(
      kContext,
      title_from(
          R"({"ratingKey":"1","type":"movie","title":"t","year":1971,"originallyAvailableAt":"1971-02-03"})"));
  EXPECT_EQ(dated["PremiereDate"], "1971-02-03T00:00:00.0000000Z");
  EXPECT_EQ(dated["ProductionYear"], 1971);
  // A year without any release date is kept, so a missing date must not suppress it.
  EXPECT_EQ(
      item(kContext,
           title_from(
               R"({"ratingKey":"1","type":"movie","title":"t","year":1999})"))["ProductionYear"],
      1999);
}

TEST(JellyfinItemRecord, PeopleLimitsCountSkippedEntries) {
  plex::Metadata m = title_from(R"({"ratingKey":"1","type":"movie","title":"t"})");
  // The first actor is left without an id, so it is skipped but still uses up a place. With a
  // limit of 40 entries read, actors 0 to 39 are looked at and 39 come out, a1 to a39; a limit on
  // entries written would have let a40 in.
  for (std::uint64_t i = 0; i < 50; ++i) {
    plex::Tag actor;
    if (i > 0) actor.id = i;
    actor.tag = "a" + std::to_string(i);
    m.roles.push_back(actor);
  }
  for (std::uint64_t i = 0; i < 10; ++i)
    m.writers.push_back({i + 100, "w", std::nullopt, std::nullopt});
  const Record people = item(kContext, m)["People"];
  // Fatal on purpose, because the checks below index into the list. Ten writers are cut to 8, and
  // they follow the 39 actors, so index 39 is the first writer, with id 4 * 100 + 2.
  ASSERT_EQ(people.size(), 39u + 8u);
  EXPECT_EQ(people[0]["Name"], "a1");
  EXPECT_EQ(people[38]["Name"], "a39");
  EXPECT_EQ(people[39]["Type"], "Writer");
  EXPECT_EQ(people[39]["Id"], person_id(4 * 100 + 2));
  // When no entry survives, the member is left out rather than written as an empty array.
  EXPECT_FALSE(item(kContext, title_from(R"({"ratingKey":"1","type":"movie","title":"t",
      "Role":[{"tag":"no id"}]})"))
                   .contains("People"));
}

TEST(JellyfinItemRecord, GenresProvidersAndScores) {
  // The argument is pasted in after a comma, so it must be one or more complete JSON members with
  // no leading comma.
  const auto r = [](const std::string& extra) {
    return item(kContext,
                title_from(R"({"ratingKey":"1","type":"movie","title":"t",)" + extra + "}"));
  };
  // A genre without a numeric id is listed with the id of 0, not dropped.
  const Record untagged = r(R"("Genre":[{"tag":"Home"}])");
  EXPECT_EQ(untagged["Genres"], Record::array({"Home"}));
  EXPECT_EQ(untagged["GenreItems"],
            Record::array({Record{{"Name", "Home"}, {"Id", "67656e72000000000000000000000000"}}}));
  EXPECT_FALSE(r(R"("Genre":[])").contains("Genres"));
  EXPECT_FALSE(r(R"("Genre":[])").contains("GenreItems"));
  // Two guids for one provider do not make a list: the later one, "b", replaces "a".
  EXPECT_EQ(r(R"("Guid":[{"id":"imdb://a"},{"id":"imdb://b"},{"id":"tvdb://3"}])")["ProviderIds"],
            (Record{{"Imdb", "b"}, {"Tvdb", "3"}}));
  // Schemes match by exact case and need the full "://", and an unmapped scheme such as plex is
  // ignored. With nothing left, ProviderIds is absent instead of empty.
  EXPECT_FALSE(r(R"("Guid":[{"id":"IMDB://a"},{"id":"plex://b"},{"id":"imdb:/c"}])")
                   .contains("ProviderIds"));
  // Being of type critic is not enough for CriticRating: an imdb score stays out of it but is
  // still listed in VorelanScores.
  const Record imdb =
      r(R"("Rating":[{"image":"imdb://image.rating","value":7.5,"type":"critic"}])");
  EXPECT_FALSE(imdb.contains("CriticRating"));
  EXPECT_EQ(imdb["VorelanScores"][0]["Source"], "imdb");
  // The audience score comes first and must be passed over. The critic score 6.25 becomes 62.5 and
  // is rounded up to 63.0, where rounding halves to even would give 62. It stays a float in the
  // text.
  EXPECT_EQ(text(r(R"("Rating":[{"image":"rottentomatoes://a","value":6,"type":"audience"},
      {"image":"rottentomatoes://b","value":6.25,"type":"critic"}])")["CriticRating"]),
            "63.0");
  plex::Metadata odd = title_from(R"({"ratingKey":"1","type":"movie","title":"t"})");
  // Set on the struct because JSON has no way to write infinity. The member stays present with
  // null, which keeps the output valid JSON.
  odd.audience_rating = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(item(kContext, odd)["CommunityRating"].is_null());
}

TEST(JellyfinUserData, RatingsAndPlayState) {
  struct Case {
    const char* extra;
    const char* expected;
  };
  // A rating of 8 sets Likes to true, 2 to false, 5 leaves it out, and 0 counts as unrated, so
  // Rating goes too. For titles with leaves, Played depends on them: 1 of 4 seen is unplayed
  // despite a viewCount of 3, and an empty show is not played. More seen than present, 5 of 1,
  // gives 0 unplayed rather than a negative count.
  const Case cases[] = {
      {R"("userRating":5)",
       R"("PlayCount":0,"PlaybackPositionTicks":0,"Played":false,"Rating":5.0)"},
      {R"("userRating":8)",
       R"("Likes":true,"PlayCount":0,"PlaybackPositionTicks":0,"Played":false,"Rating":8.0)"},
      {R"("userRating":2)",
       R"("Likes":false,"PlayCount":0,"PlaybackPositionTicks":0,"Played":false,"Rating":2.0)"},
      {R"("userRating":0)", R"("PlayCount":0,"PlaybackPositionTicks":0,"Played":false)"},
      {R"("viewOffset":0,"duration":5000)",
       R"("PlayCount":0,"PlaybackPositionTicks":0,"Played":false)"},
      {R"("viewOffset":1000,"duration":4000,"viewCount":0)",
       R"("PlayCount":0,"PlaybackPositionTicks":10000000,"PlayedPercentage":25.0,"Played":false)"},
      {R"("type":"show","leafCount":10,"viewedLeafCount":10)",
       R"("PlayCount":0,"PlaybackPositionTicks":0,"Played":true,"UnplayedItemCount":0)"},
      {R"("type":"show","leafCount":0,"viewedLeafCount":0)",
       R"("PlayCount":0,"PlaybackPositionTicks":0,"Played":false,"UnplayedItemCount":0)"},
      {R"("type":"season","leafCount":4,"viewedLeafCount":1,"viewCount":3)",
       R"("PlayCount":3,"PlaybackPositionTicks":0,"Played":false,"UnplayedItemCount":3)"},
      {R"("leafCount":1,"viewedLeafCount":5,"viewCount":1,"lastViewedAt":86400)",
       R"("LastPlayedDate":"1970-01-02T00:00:00.0000000Z","PlayCount":1,"PlaybackPositionTicks":0,"Played":true,"UnplayedItemCount":0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string extra = c.extra;
    // A case that sets its own type must start with it, otherwise a second "type" member is added
    // to the JSON.
    const std::string type = extra.starts_with(R"("type")") ? "" : R"("type":"movie",)";
    Record got = user_data(title_from(R"({"ratingKey":"2","title":"t",)" + type + extra + "}"));
    // These members are the same in each case and would only clutter the expected text; they are
    // checked on their own after the loop.
    for (const char* common : {"IsFavorite", "Key", "ItemId"}) got.erase(common);
    EXPECT_EQ(text(got), fixture("{" + std::string(c.expected) + "}"));
  }
  plex::Metadata fav = title_from(R"({"ratingKey":"2","type":"movie","title":"t"})");
  fav.favorite = true;
  EXPECT_EQ(user_data(fav)["IsFavorite"], true);
  EXPECT_EQ(user_data(fav)["Key"], item_id("2"));
  EXPECT_EQ(user_data(fav)["ItemId"], item_id("2"));
}

TEST(JellyfinSmallRecords, NamedAndLibraryViews) {
  const std::string sid = "766f726c0000000000000000000000aa";
  // The last argument says whether the entry has a picture: true gives the fixed tag "p", false an
  // empty ImageTags object. The id is passed in ready-made and reused for DisplayPreferencesId and
  // in UserData, which is filled with zero state. The type also matters: a Person is not a folder,
  // a Genre is.
  EXPECT_EQ(text(named(sid, "70657273000000000000000000000004", "Al", "Person", true)),
            fixture(R"J({"Name":"Al","ServerId":"766f726c0000000000000000000000aa",
      "Id":"70657273000000000000000000000004","Type":"Person","MediaType":"Unknown",
      "IsFolder":false,"LocationType":"FileSystem",
      "DisplayPreferencesId":"70657273000000000000000000000004","ImageTags":{"Primary":"p"},
      "BackdropImageTags":[],"UserData":{"PlaybackPositionTicks":0,"PlayCount":0,
      "IsFavorite":false,"Played":false,"Key":"70657273000000000000000000000004",
      "ItemId":"70657273000000000000000000000004"}})J"));
  const Record genre = named(sid, genre_id(3), "Drama", "Genre", false);
  EXPECT_EQ(genre["IsFolder"], true);
  EXPECT_EQ(genre["ImageTags"], Record::object());

  // Unlike named(), library() takes the short key "2" and builds the id from it.
  EXPECT_EQ(text(library(sid, "2", "TV", "show", false)),
            fixture(R"J({"Name":"TV","ServerId":"766f726c0000000000000000000000aa",
      "Id":"6c696272000000000000000000000002","DisplayPreferencesId":"6c696272000000000000000000000002",
      "Type":"CollectionFolder","CollectionType":"tvshows","VorelanLibraryKind":"tvshows",
      "MediaType":"Unknown","IsFolder":true,"LocationType":"FileSystem","ImageTags":{},
      "BackdropImageTags":[],"UserData":{"PlaybackPositionTicks":0,"PlayCount":0,
      "IsFavorite":false,"Played":false,"Key":"6c696272000000000000000000000002",
      "ItemId":"6c696272000000000000000000000002"}})J"));
  EXPECT_EQ(library(sid, "1", "Films", "movie", false)["VorelanLibraryKind"], "movies");
  EXPECT_EQ(library(sid, "1", "Films", "movie", false)["CollectionType"], "movies");
  // The last argument changes VorelanLibraryKind alone. CollectionType still follows the "show"
  // kind, so the two members may differ and one cannot stand in for the other.
  EXPECT_EQ(library(sid, "3", "Home", "show", true)["VorelanLibraryKind"], "homevideos");
  EXPECT_EQ(library(sid, "3", "Home", "show", true)["CollectionType"], "tvshows");
}

TEST(JellyfinSmallRecords, QueryResultThemeAndSegments) {
  // The total comes before the start index in the call. The values 10 and 8 differ so that swapped
  // arguments would show, and neither is derived from the two items passed.
  EXPECT_EQ(text(query_result({Record{{"b", 1}}, Record{{"a", 2}}}, 10, 8)),
            R"({"Items":[{"b":1},{"a":2}],"StartIndex":8,"TotalRecordCount":10})");

  const std::string owner = item_id("7");
  EXPECT_EQ(text(theme_media(title_from(R"({"ratingKey":"7","type":"movie","title":"t"})"))),
            fixture(R"J({"ThemeVideosResult":{"Items":[],"TotalRecordCount":0,"StartIndex":0,
      "OwnerId":"706c6578000000000000000000000007"},
      "ThemeSongsResult":{"Items":[],"TotalRecordCount":0,"StartIndex":0,
      "OwnerId":"706c6578000000000000000000000007"},
      "SoundtrackSongsResult":{"Items":[],"TotalRecordCount":0,"StartIndex":0,
      "OwnerId":"706c6578000000000000000000000007"}})J"));
  // An episode uses its show's theme. The theme id comes from the number in the path, 40, which is
  // 28 in hex, while OwnerId remains the episode's own id.
  const Record themed = theme_media(title_from(R"({"ratingKey":"7","type":"episode","title":"t",
      "grandparentTheme":"/library/metadata/40/theme/123"})"));
  EXPECT_EQ(text(themed["ThemeSongsResult"]),
            fixture(R"J({"Items":[{"Id":"7468656d000000000000000000000028","Name":"Theme",
      "Type":"Audio","MediaType":"Audio","IsFolder":false}],"TotalRecordCount":1,"StartIndex":0,
      "OwnerId":"706c6578000000000000000000000007"})J"));
  EXPECT_EQ(themed["ThemeVideosResult"]["TotalRecordCount"], 0);

  // A segment id combines the item and the marker's position: item 7 gives 70 and 71 in hex, so
  // the last digit is the index. Offsets become ticks as elsewhere, 61500 giving 615000000, and
  // credits are reported as Outro.
  const Record segs = segments(title_from(R"({"ratingKey":"7","type":"movie","title":"t","Marker":[
      {"type":"intro","startTimeOffset":1000,"endTimeOffset":61500},
      {"type":"credits","startTimeOffset":3000000,"endTimeOffset":3100000}]})"));
  EXPECT_EQ(text(segs), fixture(R"J({"Items":[
      {"Id":"7365676d000000000000000000000070","ItemId":"706c6578000000000000000000000007",
       "Type":"Intro","StartTicks":10000000,"EndTicks":615000000},
      {"Id":"7365676d000000000000000000000071","ItemId":"706c6578000000000000000000000007",
       "Type":"Outro","StartTicks":30000000000,"EndTicks":31000000000}],
      "TotalRecordCount":2,"StartIndex":0})J"));
}

TEST(JellyfinDates, Iso8601) {
  // Negative seconds must round down to the earlier day: -1 is the last second of 1969, and -86400
  // is exactly one day back. The others cover the leap day of 2000, a year padded to four digits
  // and a year that needs five.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.0000000Z"},
      {-1, "1969-12-31T23:59:59.0000000Z"},
      {-86400, "1969-12-31T00:00:00.0000000Z"},
      {951782400, "2000-02-29T00:00:00.0000000Z"},
      {1700000000, "2023-11-14T22:13:20.0000000Z"},
      {253402300799, "9999-12-31T23:59:59.0000000Z"},
      {253402300800, "10000-01-01T00:00:00.0000000Z"},
      {-62135596800, "0001-01-01T00:00:00.0000000Z"},
  };
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(iso8601(seconds), expected) << seconds;
}

TEST(JellyfinRecords, MembersInByteOrderWithFloatsKept) {
  Record r = Record::object();
  r["b"] = 1;
  r["B"] = 2.0;
  // NaN has no JSON form, so finite_or_null turns it into null before it reaches the writer.
  r["a"] = Record{{"z", -1}, {"Z", finite_or_null(std::numeric_limits<double>::quiet_NaN())}};
  r["B"] = 83.0;  // set again: replaced in place
  // Byte order puts capitals before small letters, in nested objects too, hence B, a, b and Z
  // before z. 83.0 keeps its fraction, which the text comparisons of ratings depend on.
  EXPECT_EQ(write_record(r), R"({"B":83.0,"a":{"Z":null,"z":-1},"b":1})");
  // A byte that is not valid UTF-8 is written as the replacement character U+FFFD, so bad text in
  // a title does not make writing fail.
  EXPECT_EQ(write_record(Record("\xff")), "\"\xEF\xBF\xBD\"");
  core::json::Value ordered = core::json::Value::object();
  ordered["z"] = 1;
  ordered["A"] = 0.5;
  // Members were added as z, then A, and come out sorted, so a converted value follows the same
  // order as a record built directly. The integer and the float keep their kinds.
  EXPECT_EQ(write_record(to_record(ordered)), R"({"A":0.5,"z":1})");
}

}  // namespace
}  // namespace keel::server::jellyfin::dto
