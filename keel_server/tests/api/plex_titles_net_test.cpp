// A Plex title's page and its next title over real HTTP on 127.0.0.1 against a fake Plex
// Media Server, and the page's pure building from Plex records.

#include <gtest/gtest.h>

#include "api/plex_rig.hpp"
#include "keel/core/json.hpp"
#include "keel/server/api/plex/detail.hpp"
#include "plex/fake_plex.hpp"

namespace keel::server::api::plex {
namespace {

namespace json = core::json;
using server::plex::Marker;
using server::plex::Metadata;
using testing::answer;
using testing::PeerRequest;
using testing::PlexRig;

// Serves a small fixed Plex library from the pms handler and checks the pages the server builds
// from it: one show with four episodes, one film, and titles that fail. The helpers write the
// metadata JSON, wrapped in the container that Plex answers use, and the handler matches whole
// targets, so a request with a different query gets 404. HTTP tests go through the fixture's rig
// and compare the JSON that comes back. The last test fills Plex records by hand and calls
// build_detail directly, which needs no server.
std::string container(std::string_view metadata) {
  return R"({"MediaContainer":{"Metadata":[)" + std::string(metadata) + "]}}";
}

// Without a season the "parentIndex" field is left out altogether, which is how an episode of
// unknown season is described. The key is independent of the number, so an order by key would not
// pass for an order by episode.
std::string episode(int key, std::optional<int> season, int number) {
  std::string e =
      R"({"ratingKey":")" + std::to_string(key) + R"(","type":"episode","title":"E)" +
      std::to_string(number) +
      R"(","grandparentTitle":"Show","grandparentRatingKey":"100","grandparentThumb":"/s/100")";
  if (season) e += ",\"parentIndex\":" + std::to_string(*season);
  return e + ",\"index\":" + std::to_string(number) + "}";
}

std::optional<std::string> pms(const PeerRequest& r) {
  const auto ok = [](const std::string& body) { return server::plex::testing::ok_json(body); };
  const std::string& t = r.target;
  if (t == "/library/metadata/100?includeMarkers=1") {
    // All three episodes counted are viewed, which is what makes the show's page say watched.
    return ok(container(R"({"ratingKey":"100","type":"show","title":"Show","thumb":"/s/100",
      "leafCount":3,"viewedLeafCount":3,"art":"/a/100"})"));
  }
  if (t == "/library/metadata/100/children") {
    // Season 2 is listed before season 1 on purpose of the order check: the page has to sort by
    // index, not repeat Plex's order.
    return ok(container(R"({"ratingKey":"102","type":"season","title":"Season 2","index":2,
      "leafCount":1},{"ratingKey":"101","type":"season","title":"Season 1","index":1,"leafCount":2})"));
  }
  if (t == "/library/metadata/100/allLeaves") {
    // The episodes come unsorted: one without a season, then S2 E1, S1 E10 and S1 E2. Numbers must
    // compare as numbers, since as text "10" would come before "2".
    return ok(container(episode(9, std::nullopt, 1) + "," + episode(21, 2, 1) + "," +
                        episode(110, 1, 10) + "," + episode(12, 1, 2)));
  }
  for (int key : {9, 21, 110, 12}) {
    if (t == "/library/metadata/" + std::to_string(key) + "?includeMarkers=1") {
      // Has to repeat the season and number that allLeaves gives for the key, or a title and its
      // place in the list would disagree. Key 9 gets a season here too, but the call below drops
      // it.
      const int season = key == 21 ? 2 : 1;
      const int number = key == 110 ? 10 : key == 12 ? 2 : 1;
      return ok(
          container(episode(key, key == 9 ? std::nullopt : std::optional<int>(season), number)));
    }
  }
  if (t == "/library/metadata/200?includeMarkers=1") {
    // The markers cover the filter and the sort: a credits range that ends before it starts, a
    // commercial, and two intros with the later one first.
    return ok(container(R"({"ratingKey":"200","type":"movie","title":"Film","year":2001,
      "originallyAvailableAt":"1970-01-01","duration":0,"viewOffset":90500,"Media":[{"Part":[
      {"id":7,"key":"/library/parts/7/1/file.mkv","file":"/films/Film.mkv","Stream":[
      {"id":1,"streamType":1,"codec":"h264","width":1920,"height":1080,"frameRate":24.0}]}]}],
      "Marker":[{"type":"credits","startTimeOffset":5000,"endTimeOffset":4000},
      {"type":"intro","startTimeOffset":10000,"endTimeOffset":20000},
      {"type":"commercial","startTimeOffset":0,"endTimeOffset":1000},
      {"type":"intro","startTimeOffset":1000,"endTimeOffset":3000}]})"));
  }
  if (t == "/library/metadata/300?includeMarkers=1") return answer(500, "Oops", "");
  if (t == "/library/metadata/400?includeMarkers=1") {
    return ok(container(R"({"ratingKey":"400","type":"season","title":"S","index":1})"));
  }
  // The season itself is found and just its children are refused, which separates a failing list
  // from a missing title.
  if (t == "/library/metadata/400/children") return answer(401, "Unauthorized", "");
  return answer(404, "Not Found", "");
}

class PlexTitles : public ::testing::Test {
 protected:
  // A body that is not JSON records a failure and gives a null value, so the caller does not
  // dereference an empty result.
  json::Value get_json(const std::string& path, int status = 200) {
    auto got = rig.call("GET", path);
    EXPECT_EQ(got.status, status) << path << " " << got.body;
    auto v = json::parse(got.body);
    EXPECT_TRUE(v) << got.body;
    return v ? *v : json::Value();
  }

  PlexRig rig{pms, [](const PeerRequest&) { return answer(404, "Not Found", ""); }};
};

TEST_F(PlexTitles, AShowListsItsSeasonsInOrderAsCompactCards) {
  auto show = get_json("/v1/plex/items/100");
  EXPECT_EQ(show["type"], "show");
  EXPECT_EQ(show["watched"], true);
  // The artwork path travels as a query value, so its slashes are escaped: "/a/100" becomes
  // "%2Fa%2F100". The backdrop and the poster ask for different sizes.
  EXPECT_EQ(show["backdrop"], "/v1/plex/image?path=%2Fa%2F100&w=1920&h=1080");
  EXPECT_EQ(show["poster"], "/v1/plex/image?path=%2Fs%2F100&w=300&h=450");
  // Stops the test before the entries are indexed if the list has another length.
  ASSERT_EQ(show["children"].size(), 2u);
  EXPECT_EQ(show["children"][0]["id"], "101");
  EXPECT_EQ(show["children"][0]["subtitle"], "2 episodes");
  EXPECT_EQ(show["children"][1]["id"], "102");
  EXPECT_EQ(show["enhance"],
            json::parse(R"({"mode":"unavailable","label":null,"reason":null})").value());
  EXPECT_EQ(show["playable"], false);
  EXPECT_TRUE(show["stereo"].is_null());
  EXPECT_EQ(show["markers"], json::Value::array());
  EXPECT_TRUE(show["preview"].is_null());
}

TEST_F(PlexTitles, AMovieAnswersItsFactsMarkersAndPlan) {
  auto movie = get_json("/v1/plex/items/200?screen=headset&other=1");
  // The film states the year 2001 but has 1970-01-01 as its date, and the page then shows no year.
  // A duration of 0 is likewise shown as unknown and not as zero seconds.
  EXPECT_TRUE(movie["year"].is_null());
  EXPECT_TRUE(movie["duration_sec"].is_null());
  EXPECT_EQ(movie["resume_sec"], 90.5);
  // The intros come out by start time and in seconds, so 1000 to 3000 ms is 1.0 to 3.0. The
  // backwards credits range and the commercial are gone.
  EXPECT_EQ(movie["markers"], json::parse(R"([
    {"type":"intro","start_sec":1.0,"end_sec":3.0,"final":false},
    {"type":"intro","start_sec":10.0,"end_sec":20.0,"final":false}])")
                                  .value());
  // This computer enhances nothing: the movie plays as it is.
  EXPECT_EQ(movie["enhance"]["mode"], "passthrough");
  EXPECT_EQ(movie["enhance"]["reason"], "This computer cannot enhance video.");
  EXPECT_EQ(movie["playable"], true);
  EXPECT_EQ(movie["video"]["label"], "1080p");
  // A flat film without stereo marks: the naming rules do not claim a layout.
  EXPECT_EQ(movie["stereo"]["layout"], "unknown");
  EXPECT_EQ(movie["audio"], json::Value::array());

  // An unknown parameter such as "other" was ignored above, but a repeated known one is refused
  // with a plain text answer.
  auto twice = rig.call("GET", "/v1/plex/items/200?screen=headset&screen=tv");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `screen`");
  EXPECT_EQ(twice.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(PlexTitles, NextEpisodeFollowsSeasonThenEpisodeOrder) {
  const struct {
    std::string id;
    std::string next;
  } cases[] = {{"12", "110"}, {"110", "21"}, {"21", "9"}, {"9", ""}, {"200", ""}};
  // The order is S1 E2 (12), S1 E10 (110), S2 E1 (21), then the episode without a season (9). An
  // empty string stands for no next title, where the answer must still contain "next" with null;
  // the film gets the same.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = get_json("/v1/plex/items/" + c.id + "/next");
    ASSERT_TRUE(got.contains("next"));
    if (c.next.empty()) {
      EXPECT_TRUE(got["next"].is_null()) << got;
      continue;
    }
    EXPECT_EQ(got["next"]["id"], c.next);
  }
  // The full card: the show's name and poster.
  auto after = get_json("/v1/plex/items/110/next");
  // The card describes the next episode, key 21, and not the one in the request.
  EXPECT_EQ(after["next"]["subtitle"], "Show · S2 · E1");
  EXPECT_EQ(after["next"]["poster"], "/v1/plex/image?path=%2Fs%2F100&w=300&h=450");
}

TEST_F(PlexTitles, FailuresAnswerTheirErrors) {
  const struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/v1/plex/items/abc", 400,
       R"({"error":{"code":"bad_request","message":"malformed Plex id"}})"},
      {"/v1/plex/items/abc/next", 400,
       R"({"error":{"code":"bad_request","message":"malformed Plex id"}})"},
      {"/v1/plex/items/999", 404,
       R"({"error":{"code":"not_found","message":"Plex has no such title"}})"},
      {"/v1/plex/items/999/next", 404,
       R"({"error":{"code":"not_found","message":"Plex has no such title"}})"},
      {"/v1/plex/items/300", 502,
       R"({"error":{"code":"plex_unreachable","message":"Plex answered 500 Internal Server Error"}})"},
      // A children list that fails fails the whole page.
      {"/v1/plex/items/400", 502,
       R"({"error":{"code":"plex_unreachable","message":"Plex answered 401 Unauthorized"}})"},
  };
  for (const auto& c : cases) {
    auto got = rig.call("GET", c.path);
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
  }
}

// Builds a film with a single 1080p video stream in one part. The optional transfer name is what
// the last case uses to mark the video as HDR.
Metadata movie(std::string codec, std::optional<std::string> trc = std::nullopt) {
  Metadata m;
  m.rating_key = "5";
  m.type = "movie";
  m.title = "M";
  server::plex::Stream v;
  v.stream_type = server::plex::Stream::kVideo;
  v.codec = std::move(codec);
  v.width = 1920;
  v.height = 1080;
  v.color_trc = std::move(trc);
  server::plex::Part p;
  p.id = 1;
  p.key = "/library/parts/1/file.mkv";
  p.file = "/m/M.mkv";
  p.streams.push_back(v);
  m.media.push_back({});
  m.media[0].parts.push_back(p);
  return m;
}

TEST(PlexDetail, PagesOfSeasonsEpisodesClipsAndFilesWithoutParts) {
  // For a season, "index" is the season's own number, the show's name and poster come from its
  // parent, and there is no episode number.
  Metadata season;
  season.rating_key = "7";
  season.type = "season";
  season.parent_title = "Show";
  season.index = 3;
  season.parent_thumb = "/show.jpg";
  auto d = build_detail(season, {}, enhancer::EnhanceLevel::off(), false);
  EXPECT_EQ(d.show_title, "Show");
  EXPECT_EQ(d.season, 3u);
  EXPECT_EQ(d.episode, std::nullopt);
  EXPECT_EQ(d.poster, "/v1/plex/image?path=%2Fshow.jpg&w=300&h=450");

  // For an episode the season moves to parent_index and "index" is the episode number. The record
  // has no media, which the checks on the enhancement plan rely on.
  Metadata ep;
  ep.type = "episode";
  ep.grandparent_title = "Show";
  ep.parent_index = 2;
  ep.index = 5;
  ep.year = 2001;
  ep.originally_available_at = "2001-02-03";
  d = build_detail(ep, {}, enhancer::EnhanceLevel::off(), true);
  EXPECT_EQ(d.season, 2u);
  EXPECT_EQ(d.episode, 5u);
  EXPECT_EQ(d.year, 2001u);
  // No file: the planner says so, and it cannot be played.
  EXPECT_EQ(d.enhance.mode, EnhanceMode::Unavailable);
  EXPECT_EQ(d.enhance.reason, "Plex has no file for this title.");
  EXPECT_FALSE(d.playable);

  // These records have a playable video file and the highest level used here, so the empty plan
  // can come from nothing but the type.
  for (std::string type : {"clip", "collection", "artist"}) {
    Metadata other = movie("h264");
    other.type = type;
    d = build_detail(other, {}, enhancer::EnhanceLevel::rtx(), false);
    EXPECT_EQ(d.enhance, PlexEnhance{}) << type;
    EXPECT_FALSE(d.playable) << type;
    EXPECT_FALSE(d.stereo) << type;
  }

  // Already HDR: shown as not playable here, whatever the computer can do.
  d = build_detail(movie("hevc", "smpte2084"), {}, enhancer::EnhanceLevel::off(), false);
  EXPECT_EQ(d.enhance.mode, EnhanceMode::Unavailable);
  EXPECT_EQ(d.enhance.reason, "This title is already HDR.");
  // The HDR title has a file, unlike the episode above, yet it is not playable either.
  EXPECT_FALSE(d.playable);
}

}  // namespace
}  // namespace keel::server::api::plex
