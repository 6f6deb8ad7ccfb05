// Playing over loopback: playback information, the copy stream and its segments, playback
// reports and the played and favourite marks, for folder titles and linked Plex titles.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jellyfin/browse_rig.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/platform/gpu.hpp"
#include "keel/server/platform/screens.hpp"

namespace keel::server::jellyfin {
namespace {

using testing::BrowseRig;
using Json = nlohmann::json;

// The token send() uses unless a test passes its own, as the test of two logins on one device does
// with kNewToken.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// GoogleTest builds a new fixture for each test, so every test starts with its own rig, and the
// tests may run in any order. The helpers send a request, read its answer, and then look at what
// the Plex side received or at what was stored.
class Playback : public ::testing::Test {
 protected:
  // Writes the request by hand on a new connection for each call, so that a target such as
  // "session/../base" or "a%2Fb" goes out exactly as the test spells it instead of being tidied by
  // a client library.
  server::testing::WireResponse send(const std::string& method, const std::string& target,
                                     const std::string& body = {},
                                     const std::string& device = "tv1",
                                     const std::string& token = kToken) {
    server::testing::RawClient c(rig_.server.port);
    std::string text = method + " " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig_.server.port) + "\r\n";
    // Values percent-encoded, as the client library sends them.
    text += "Authorization: MediaBrowser Client=\"Test\", Device=\"Den%20TV\", DeviceId=\"" +
            device + "\", Version=\"1\", Token=\"" + token + "\"\r\n";
    // Methods other than GET and HEAD state a length even when the body is empty: a DELETE goes
    // out with "Content-Length: 0", so the server knows that nothing follows.
    if (method != "GET" && method != "HEAD") {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    // The blank line after the Connection header ends the head, so the body has to come last and
    // unchanged.
    c.send(text + "Connection: close\r\n\r\n" + body);
    // An answer to HEAD can state a length without sending a body, so the reader is told not to
    // wait for one.
    return c.read_response(method == "HEAD");
  }
  // Parsing with exceptions off turns a broken body into a discarded value. The test then fails on
  // its own check and can print the body, instead of ending in a throw.
  Json json_of(const server::testing::WireResponse& r) {
    return Json::parse(r.body, nullptr, false);
  }
  // Reads error.message from the answer and falls back to the raw body, so a failed comparison
  // shows what the server really said.
  std::string error_of(const server::testing::WireResponse& r) {
    const auto j = json_of(r);
    return j.is_object() && j.contains("error") ? j["error"].value("message", "") : r.body;
  }
  // Compares beginnings only, so a test can pin the path and the leading query values and leave
  // the rest open. It looks through the rig's whole list of targets, so a match doesn't tell which
  // request caused it.
  bool pms_saw(std::string_view prefix) {
    for (const auto& t : rig_.plex_targets()) {
      if (t.starts_with(prefix)) return true;
    }
    return false;
  }
  // Null means that no position is stored for the title. Each call opens a new door to see the
  // state after the latest report, which destroys the previous door, so use the result before
  // calling again. The name must be a title the rig knows, because the lookup is dereferenced
  // unchecked.
  const core::dto::ProgressRecord* position(std::string_view name) {
    door_.emplace(folders::Door::of(*rig_.server.state));
    return door_->position_of(rig_.title(name)->id.text());
  }

  BrowseRig rig_;
  // Declared after rig_, so it is destroyed before the server state it was opened on.
  std::optional<folders::Door> door_;
};

TEST_F(Playback, InfoAnswersOneSourceAndAFreshSessionForEveryCatalogue) {
  // One title from the folders and one linked Plex title, which must answer in the same shape.
  for (const std::string id : {rig_.folder_id("Quiet Harbour"), dto::item_id("101")}) {
    const auto first = send("POST", "/Items/" + id + "/PlaybackInfo", "");
    ASSERT_EQ(first.status, 200) << id << "\n" << first.body;
    const auto a = json_of(first);
    // operator[] on a non-const object adds a null for a missing key, so a missing list shows up
    // here as "not an array".
    ASSERT_TRUE(a["MediaSources"].is_array()) << first.body;
    EXPECT_EQ(a["MediaSources"].size(), 1u);
    // MediaSources and PlaySessionId are the whole answer; a new top-level member would fail here.
    EXPECT_EQ(a.size(), 2u);
    const std::string session = a["PlaySessionId"];
    EXPECT_EQ(session.size(), 32u);
    EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The first request had an empty body and this one has an empty object. Both are accepted, and
    // the session differs even though title and device are the same.
    const auto again = json_of(send("POST", "/Items/" + id + "/PlaybackInfo", "{}"));
    EXPECT_NE(again["PlaySessionId"], a["PlaySessionId"]);
  }
}

TEST_F(Playback, InfoRefusesIdsThatNameNoPlayableTitle) {
  // The folder library, a show, a Plex library and plain nonsense. The first three are real ids
  // but not something to play, and they get the same answer as the unknown one.
  for (const std::string id : {std::string(dto::kFolderLibraryId), rig_.show_id(),
                               dto::library_id("1"), std::string("nonsense")}) {
    const auto r = send("POST", "/Items/" + id + "/PlaybackInfo", "{}");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(error_of(r), "no such item") << id;
  }
}

TEST_F(Playback, ScreensAndSlotsAreKeyedByTheDeviceWhateverItsToken) {
  const std::string id = rig_.folder_id("Quiet Harbour");
  auto& state = *rig_.server.state;
  // The TV's own stream from before it signed in again.
  const auto now = std::chrono::steady_clock::now();
  // Taken directly rather than through a request, and dated ten seconds back, so tv1 already holds
  // a slot before it asks for anything.
  state.gpu_leases->take("tv1", "Den TV", now - std::chrono::seconds(10));
  constexpr const char* kNewToken = "fedcba9876543210fedcba9876543210";
  ASSERT_EQ(send("POST", "/Items/" + id + "/PlaybackInfo", "{}", "tv1").status, 200);
  ASSERT_EQ(send("POST", "/Items/" + id + "/PlaybackInfo", "{}", "tv1", kNewToken).status, 200);
  ASSERT_EQ(send("POST", "/Items/" + id + "/PlaybackInfo", "{}", "tv2").status, 200);
  // Three requests leave two screens: tv1 came with two tokens and still counts once, while tv2 is
  // a device of its own.
  const auto screens = state.screens->snapshot({}, rig_.clock->now_ms());
  ASSERT_EQ(screens.size(), 2u);
  for (const auto& s : screens) {
    EXPECT_TRUE(s.id == "tv1" || s.id == "tv2") << s.id;
    // The header carried "Den%20TV", so this also shows that the name is decoded before it is
    // kept.
    EXPECT_EQ(s.name, "Den TV");
    EXPECT_EQ(s.title, "Quiet Harbour");
  }
  // Asking for playback information takes no slot: tv2 asked as well, yet the only holder is the
  // lease taken by hand above.
  EXPECT_EQ(state.gpu_leases->holders(now), std::vector<std::string>{"tv1"});
  // Its stop under the new token ends its own stream.
  EXPECT_EQ(
      send("POST", "/Sessions/Playing/Stopped", R"({"ItemId":")" + id + R"("})", "tv1", kNewToken)
          .status,
      204);
  // Asks with a new time, because the stop was handled after now was read.
  EXPECT_TRUE(state.gpu_leases->holders(std::chrono::steady_clock::now()).empty());
}

TEST_F(Playback, EverySoundAndSubtitleStreamOfAFolderFilmNamesItsLanguage) {
  rig_.add_two_language_film();
  const auto r = send("POST", "/Items/" + rig_.folder_id("Two Tongues") + "/PlaybackInfo", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto streams = json_of(r)["MediaSources"][0]["MediaStreams"];
  std::vector<std::string> sound, subtitles;
  for (const auto& s : streams) {
    const std::string type = s.value("Type", "");
    // The film's picture stream is left out, since only sound and subtitles are compared here.
    if (type != "Audio" && type != "Subtitle") continue;
    EXPECT_TRUE(s.contains("Language")) << s.dump();
    (type == "Audio" ? sound : subtitles).push_back(s.value("Language", ""));
  }
  // The comparison covers order as well as content. The sound tracks answer with three-letter
  // codes and the subtitle with a two-letter one, so clients must cope with both forms.
  EXPECT_EQ(sound, (std::vector<std::string>{"eng", "fra"})) << streams.dump();
  EXPECT_EQ(subtitles, std::vector<std::string>{"en"}) << streams.dump();
}

TEST_F(Playback, FolderCopyPlaylistCarriesTheAudioTrack) {
  const std::string id = rig_.folder_id("Quiet Harbour");
  // The upper-case name shows that query names match in any case. The track comes back below as
  // "audio=2" in the segment address, so a player keeps it without knowing of it.
  const auto r = send("GET", "/Videos/" + id + "/original/start.m3u8?AUDIO=2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/vnd.apple.mpegurl");
  EXPECT_TRUE(r.body.starts_with("#EXTM3U\n")) << r.body;
  // The address is relative to the playlist, so it resolves to /Videos/<id>/original/seg/init.mp4.
  EXPECT_NE(r.body.find("#EXT-X-MAP:URI=\"seg/init.mp4?audio=2\""), std::string::npos) << r.body;
  // The end mark makes the playlist a finished one, so a player takes the listed length as the
  // whole title and doesn't reload it.
  EXPECT_NE(r.body.find("#EXT-X-ENDLIST"), std::string::npos);
}

TEST_F(Playback, PlexH264TitleGoesToThePlexTranscoderWithAPlainSession) {
  const std::string base = "/Videos/" + dto::item_id("101") + "/original/start.m3u8";
  // No session, an empty one, a parent folder and "a/b" once decoded: each is refused before a
  // playlist is given.
  for (const std::string q : {"", "?session=", "?session=..", "?session=a%2Fb"}) {
    const auto r = send("GET", base + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(error_of(r), "no session") << q;
  }
  // The answer is ignored on purpose; what counts is the request that Plex received.
  send("GET", base + "?Session=abc-1_2.3");
  EXPECT_TRUE(
      pms_saw("/video/:/transcode/universal/start.m3u8?path=%2Flibrary%2Fmetadata%2F101"
              "&protocol=hls&directPlay=0&directStream=1"));
  // Only checks that the climbing path is not served, and leaves open which status refuses it.
  const auto bad = send("GET", "/Videos/x/original/session/../base/a.ts");
  EXPECT_NE(bad.status, 200);
  // The session is plain here, but "%20" decodes to a space in the file name, which is refused as
  // well.
  const auto spaced = send("GET", "/Videos/x/original/session/abc/base/a%20b.ts");
  EXPECT_EQ(spaced.status, 400);
  EXPECT_EQ(error_of(spaced), "malformed address");
}

TEST_F(Playback, SegmentNamesThatAreNoSegmentAreRefusedBeforeFfmpeg) {
  const std::string id = rig_.folder_id("Quiet Harbour");
  // A sign, no digits, another extension, another letter case, and 4294967296, which is one more
  // than a 32-bit number can hold.
  for (const std::string f : {"-7.m4s", ".m4s", "7.ts", "init.MP4", "4294967296.m4s"}) {
    const auto r = send("GET", "/Videos/" + id + "/original/seg/" + f);
    EXPECT_EQ(r.status, 404) << f;
    EXPECT_EQ(error_of(r), "no such segment") << f;
  }
}

TEST_F(Playback, StaticStreamOfAFolderTitleRedirectsToItsMedia) {
  const std::string id = rig_.folder_id("Quiet Harbour");
  // A client may probe with HEAD before it plays, so both methods must give the redirect.
  for (const std::string method : {"GET", "HEAD"}) {
    const auto r = send(method, "/Videos/" + id + "/stream.mkv?static=true");
    EXPECT_EQ(r.status, 302) << method;
    EXPECT_TRUE(r.header("location").has_value());
  }
  EXPECT_EQ(send("GET", "/Videos/" + dto::item_id("102") + "/stream").status, 404);
}

TEST_F(Playback, StaticStreamOfAPlexTitleHandsTheRangeAndMethodToPlex) {
  const std::string target = "/Videos/" + dto::item_id("101") + "/anything.mkv";
  // Built by hand because send() has no way to add a Range header.
  server::testing::RawClient c(rig_.server.port);
  c.send("GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=100-199\r\n"
         "Connection: close\r\n\r\n");
  const auto r = c.read_response(false);
  EXPECT_EQ(r.header("accept-ranges").value_or(""), "bytes");
  // Another last path part than in the GET above, yet both must end at the same file on the Plex
  // side.
  send("HEAD", "/Videos/" + dto::item_id("101") + "/stream");
  std::vector<std::string> seen;
  // Keeps just the requests for the media file, so other calls to Plex don't disturb the
  // comparison.
  for (const auto& q : rig_.pms.requests()) {
    if (q.target == "/library/parts/9/1/file.mkv") {
      seen.push_back(q.method + " " + q.header("range").value_or("-"));
    }
  }
  // The HEAD arrives as HEAD and shows "-", so the method is passed on and no range is made up
  // when the client sent none.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET bytes=100-199", "HEAD -"}));
}

TEST_F(Playback, MediaSegmentsOfFolderItemsAreEmpty) {
  const auto r = send("GET", "/MediaSegments/" + rig_.folder_id("Quiet Harbour"));
  ASSERT_EQ(r.status, 200);
  // A title without segments is a normal answer with an empty list, not an error; the 404 below is
  // for an id that names a library.
  EXPECT_EQ(json_of(r), Json::parse(R"({"Items":[],"StartIndex":0,"TotalRecordCount":0})"));
  EXPECT_EQ(send("GET", "/MediaSegments/" + std::string(dto::kFolderLibraryId)).status, 404);
}

TEST_F(Playback, ReportsStoreFolderPositionsOnlyForEvents) {
  const std::string id = rig_.folder_id("Quiet Harbour");
  // Positions travel in ticks of 100 nanoseconds, ten million to the second. 2000 seconds are
  // 20,000,000,000 ticks, too many for 32 bits, hence the long long.
  const auto body = [&](double sec) {
    return R"({"ItemId":")" + id + R"(","PositionTicks":)" +
           std::to_string(static_cast<long long>(sec * 1e7)) + "}";
  };
  EXPECT_EQ(send("POST", "/Sessions/Playing", body(2000)).status, 204);
  ASSERT_NE(position("Quiet Harbour"), nullptr);
  // The report of a start named 2000 seconds but stored nothing, so the earlier position of 300
  // stays. The progress report that follows is stored.
  EXPECT_DOUBLE_EQ(position("Quiet Harbour")->position_sec, 300.0);
  EXPECT_EQ(send("POST", "/Sessions/Playing/Progress", body(1200)).status, 204);
  EXPECT_DOUBLE_EQ(position("Quiet Harbour")->position_sec, 1200.0);
  // A known position is replaced even near the start.
  send("POST", "/Sessions/Playing/Progress", body(3));
  EXPECT_DOUBLE_EQ(position("Quiet Harbour")->position_sec, 3.0);
  // No position: kept.
  send("POST", "/Sessions/Playing/Progress", R"({"ItemId":")" + id + R"("})");
  EXPECT_DOUBLE_EQ(position("Quiet Harbour")->position_sec, 3.0);
  // Nothing is stored for a title that had no position and is near its start.
  const std::string fresh = rig_.folder_id("Far Lands S01E02");
  // 3e7 ticks are 3 seconds, the same place as above where it was stored; the difference is that
  // this title has no earlier position. The number is also written as a float, which must be read
  // too.
  send("POST", "/Sessions/Playing/Progress",
       R"({"ItemId":")" + fresh + R"(","PositionTicks":3e7})");
  EXPECT_EQ(position("Far Lands S01E02"), nullptr);
}

TEST_F(Playback, ReportsOfPlexTitlesReachThePlexTimeline) {
  const std::string id = dto::item_id("101");
  // 600,000,000 ticks divided by 10,000 are the 60,000 milliseconds Plex is told. The body also
  // says paused, but the address decides and the state is "stopped".
  EXPECT_EQ(send("POST", "/Sessions/Playing/Stopped",
                 R"({"ItemId":")" + id + R"(","PositionTicks":600000000,"IsPaused":true})")
                .status,
            204);
  EXPECT_TRUE(
      pms_saw("/:/timeline?ratingKey=101&key=%2Flibrary%2Fmetadata%2F101&state=stopped"
              "&time=60000&duration=5400000"));
  // Without PositionTicks the timeline still gets its report, with time 0, and here IsPaused sets
  // the state.
  send("POST", "/Sessions/Playing/Progress", R"({"ItemId":")" + id + R"(","IsPaused":true})");
  EXPECT_TRUE(
      pms_saw("/:/timeline?ratingKey=101&key=%2Flibrary%2Fmetadata%2F101&state=paused"
              "&time=0&duration=5400000"));
  // Not JSON, or no id: only the device bookkeeping.
  EXPECT_EQ(send("POST", "/Sessions/Playing/Ping", "not json").status, 204);
}

TEST_F(Playback, PlayedAndFavouriteMarksOfAFolderTitleSetAndClear) {
  const std::string id = rig_.folder_id("Quiet Harbour");
  struct Case {
    std::string method, path, key;
    bool want;
  };
  // Each mark is set before it is cleared, so the order matters: a clear that did nothing would
  // leave true and fail. The user name in the longer addresses is arbitrary, and "any" and "x"
  // both work.
  const std::vector<Case> cases = {
      {"POST", "/UserPlayedItems/", "Played", true},
      {"DELETE", "/Users/any/PlayedItems/", "Played", false},
      {"POST", "/UserFavoriteItems/", "IsFavorite", true},
      {"DELETE", "/Users/x/FavoriteItems/", "IsFavorite", false},
  };
  for (const auto& c : cases) {
    const auto r = send(c.method, c.path + id);
    ASSERT_EQ(r.status, 200) << c.method << " " << c.path << "\n" << r.body;
    // The fallback is the opposite of the wanted value, so a missing member fails too.
    EXPECT_EQ(json_of(r).value(c.key, !c.want), c.want) << c.method << " " << c.path << r.body;
    // A second request reads the mark back, which shows that it was stored and not just echoed.
    const auto read = json_of(send("GET", "/UserItems/" + id + "/UserData"));
    EXPECT_EQ(read.value(c.key, !c.want), c.want) << c.method << " " << c.path;
  }
  EXPECT_EQ(send("POST", "/UserPlayedItems/" + dto::library_id("1")).status, 404);
}

TEST_F(Playback, PlayedShowMarksEveryEpisode) {
  ASSERT_EQ(send("POST", "/UserPlayedItems/" + rig_.show_id()).status, 200);
  for (const char* name : {"Far Lands S01E01", "Far Lands S01E02"}) {
    // Stops the test before the next line would dereference null. The second episode starts
    // without a position, so marking the show must create its record.
    ASSERT_NE(position(name), nullptr) << name;
    EXPECT_TRUE(position(name)->finished) << name;
  }
}

TEST_F(Playback, PlayedPlexTitleAsksPlex) {
  send("POST", "/UserPlayedItems/" + dto::item_id("101"));
  EXPECT_TRUE(pms_saw("/:/scrobble"));
  send("DELETE", "/UserPlayedItems/" + dto::item_id("101"));
  // "/:/scrobble" is not a beginning of "/:/unscrobble", so neither check can pass on the other's
  // request.
  EXPECT_TRUE(pms_saw("/:/unscrobble"));
}

TEST_F(Playback, FavouritesOfPlexTitlesAndFolderShowsAreKeptHere) {
  // Neither a Plex title nor a show is a folder film, yet both go through the same set, read back
  // and clear.
  for (const std::string id : {dto::item_id("101"), rig_.show_id()}) {
    const auto on = send("POST", "/UserFavoriteItems/" + id);
    ASSERT_EQ(on.status, 200) << id << "\n" << on.body;
    EXPECT_TRUE(json_of(on).value("IsFavorite", false)) << id << on.body;
    EXPECT_TRUE(json_of(send("GET", "/UserItems/" + id + "/UserData")).value("IsFavorite", false))
        << id;
    const auto off = send("DELETE", "/UserFavoriteItems/" + id);
    // The fallback is true here and false above, so leaving the member out fails in both
    // directions.
    EXPECT_FALSE(json_of(off).value("IsFavorite", true)) << id << off.body;
  }
}

TEST_F(Playback, RatingNeedsLikesBeforeTheIdIsRead) {
  // The id names nothing, so 400 instead of 404 shows that the query is checked first. An empty
  // value counts as missing.
  for (const std::string target :
       {"/UserItems/nonsense/Rating", "/UserItems/nonsense/Rating?likes="}) {
    const auto r = send("POST", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(error_of(r), "likes is required");
  }
  const std::string id = rig_.folder_id("Quiet Harbour");
  // "true" counts in any letter case. Another value, such as the "1" below, is taken as a dislike
  // and not refused.
  auto liked = json_of(send("POST", "/UserItems/" + id + "/Rating?Likes=TRUE"));
  EXPECT_EQ(liked.value("Likes", false), true) << liked.dump();
  auto disliked = json_of(send("POST", "/UserItems/" + id + "/Rating?likes=1"));
  EXPECT_EQ(disliked.value("Likes", true), false) << disliked.dump();
  auto cleared = json_of(send("DELETE", "/Users/u/Items/" + id + "/Rating"));
  // Clearing removes the member altogether, because an unrated title is neither liked nor
  // disliked.
  EXPECT_FALSE(cleared.contains("Likes")) << cleared.dump();
  EXPECT_EQ(send("GET", "/UserItems/" + std::string(dto::kFolderLibraryId) + "/UserData").status,
            404);
}

TEST_F(Playback, UserDataBodyAppliesItsMembers) {
  const std::string id = rig_.folder_id("Quiet Harbour");
  // Likes and Rating contradict each other on purpose: a rating of 2 reads as a dislike and
  // overrides the true.
  auto r = json_of(send("POST", "/UserItems/" + id + "/UserData",
                        R"({"IsFavorite":true,"Played":true,"Likes":true,"Rating":2})"));
  EXPECT_EQ(r.value("IsFavorite", false), true) << r.dump();
  EXPECT_EQ(r.value("Played", false), true) << r.dump();
  EXPECT_EQ(r.value("Likes", true), false) << "the number wins: " << r.dump();
  // A body that can't be parsed changes nothing, and the answer is the current data.
  const auto unchanged = json_of(send("POST", "/UserItems/" + id + "/UserData", "not json"));
  EXPECT_EQ(unchanged, r);
}

}  // namespace
}  // namespace keel::server::jellyfin
