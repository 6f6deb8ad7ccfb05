/*
 * Checks the subtitle routes' paths, statuses, content types and bodies without ffmpeg or a
 * network. A request goes from the fixture's get() into the routes, which ask one lambda for the
 * title's description and, through the text store, other lambdas for track codecs and subtitle
 * text. Those lambdas write to counters and read flags in the fixture, so a test steers them by
 * changing members between requests.
 */
#include "sheenvale/subtitles/subtitle_routes.hpp"

#include <gtest/gtest.h>

namespace sheenvale {
namespace {

class RoutesTest : public ::testing::Test {
 protected:
  // The lambdas hold the fixture's address and use members declared after text_ and routes_. That
  // works because they run only on a request, when the whole fixture has been built. routes_ is
  // built from text_, so text_ has to be declared first.
  RoutesTest()
      : text_(
            [this](const TvPart&, int, double from, double seconds, std::string_view format,
                   std::string_view) -> tl::expected<WindowRead, EnhanceError> {
              reads.push_back({from, seconds});
              // The format asked for decides the answer, so one reader serves both kinds of track.
              // The ASS event lies at 21 s to 22 s, outside a span of 0 s to 10 s, which lets the
              // span tests tell a hit from a miss.
              if (std::string_view(format) == "ass") {
                return WindowRead{"[Script Info]\nDialogue: 0,0:00:21.00,0:00:22.00,S,,0,0,0,,x\n",
                                  true};
              }
              return WindowRead{"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhi\n\n", true};
            },
            [](std::string_view) -> tl::expected<std::vector<std::string>, EnhanceError> {
              // The position in this list is the track number in a path: 3 is the only ASS track,
              // and 5 and above do not exist.
              return std::vector<std::string>{"subrip", "subrip", "subrip", "ass", "webvtt"};
            }),
        routes_(text_,
                [this](const std::string& item) -> tl::expected<SubtitleTitle, EnhanceError> {
                  // Counted before the failure check, so failed loads show up in the count too.
                  ++loads;
                  if (fail_load)
                    return tl::unexpected(EnhanceError("Vorelan Server did not answer."));
                  SubtitleTitle t;
                  t.parts = {{"/m/" + item + ".mkv", "", 0}};
                  t.gop = 96;
                  t.fps_num = 24;
                  t.fps_den = 1;
                  // Nine full segments and a half one: 912 frames at 24 fps last 38 s, which makes
                  // nine segments of 4 s and a last one of 2 s.
                  t.frames = 9 * 96 + 48;
                  t.segments = 10;
                  return t;
                }) {
    key.item = "abc";
  }
  HTTPResponse get(std::string_view path, std::map<std::string, std::string> q = {}) {
    return routes_.subtitles(key, path, q);
  }

  TextSubtitles text_;
  SubtitleRoutes routes_;
  SubtitleKey key;
  std::vector<std::pair<double, double>> reads;
  int loads = 0;
  bool fail_load = false;
};

TEST_F(RoutesTest, PlaylistListsEverySegmentWithTheCarriedQuery) {
  auto r = get("2.m3u8");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "application/vnd.apple.mpegurl");
  std::string want =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n";
  for (int i = 0; i < 9; ++i)
    want += "#EXTINF:4.000000,\n2/" + std::to_string(i) + ".vtt?q=2&hdr=0\n";
  want += "#EXTINF:2.000000,\n2/9.vtt?q=2&hdr=0\n#EXT-X-ENDLIST\n";
  EXPECT_EQ(r.body, want);
}

TEST_F(RoutesTest, QueryCarriesTheLookButNoStrengthOrInterpolation) {
  key.hdr = true;
  key.saturation = 1.5;
  // The fraction is dropped, not rounded: 120.7 becomes con=120. Saturation is carried in
  // hundredths, so 1.5 becomes sat=150.
  key.contrast = 120.7;
  key.middle_grey = 45;
  key.peak = 1000;
  key.tv = true;
  key.audio = 1;
  key.aac = true;
  key.max_height = 1080;
  // Zero is a real value here and is written out, while a key that leaves pgs alone gives a query
  // without it.
  key.pgs = 0;
  EXPECT_EQ(subtitle_query(key),
            "?q=2&hdr=1&sat=150&con=120&mid=45&peak=1000&tv=1&audio=1&snd=aac&maxh=1080&pgs=0");
  // The fields set earlier stay set, so these checks also fix where the new parameters fall among
  // the old ones.
  key.abr = 3000;
  key.seg = 2;
  key.src_pq = true;
  key.up = "lanczos";
  key.blacks = true;
  EXPECT_NE(subtitle_query(key).find("&up=lanczos&blacks=1&tv=1"), std::string::npos);
  EXPECT_NE(subtitle_query(key).find("&abr=3000&seg=2&src=pq&pgs=0"), std::string::npos);
}

// The title has segments 0 to 9, so 10 is the first number past the end. Empty, negative,
// non-numeric and overflowing numbers give a plain 404. Track 4 exists but is WebVTT, so it is
// refused as an ASS track just like the absent track 9. An empty span, from 20 to 20, is refused
// like a reversed one.
TEST_F(RoutesTest, Refusals) {
  struct Case {
    const char* path;
    std::map<std::string, std::string> query;
    int status;
    const char* body;
  } cases[] = {
      {".m3u8", {}, 404, "not found\n"},
      {"x.m3u8", {}, 404, "not found\n"},
      {"99999999999999999999999.m3u8", {}, 404, "not found\n"},
      {"2/10.vtt", {}, 404, "not found\n"},
      {"2/-1.vtt", {}, 404, "not found\n"},
      {"2/.vtt", {}, 404, "not found\n"},
      {"2/x.vtt", {}, 404, "not found\n"},
      {"2/zzz", {}, 404, "not found\n"},
      {"4/head.ass", {}, 404, "no such ASS track\n"},
      {"9/events", {}, 404, "no such ASS track\n"},
      {"7/1.vtt", {}, 404, "no such subtitle track\n"},
      {"3/events", {{"from", "30"}, {"to", "20"}}, 400, "from must come before to\n"},
      {"3/events", {{"from", "20"}, {"to", "20"}}, 400, "from must come before to\n"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, c.query);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.type, "text/plain") << c.path;
  }
}

TEST_F(RoutesTest, SegmentsHeaderAndEventSpans) {
  auto seg = get("0/1.vtt");
  EXPECT_EQ(seg.status, 200);
  EXPECT_EQ(seg.type, "text/vtt; charset=utf-8");
  EXPECT_DOUBLE_EQ(reads.at(0).first, 0);  // segment 1 is 4 s to 8 s: the window from 0 s
  EXPECT_EQ(get("3/head.ass").body, "[Script Info]\n");
  EXPECT_EQ(get("3/head.ass").type, "text/x-ssa; charset=utf-8");

  auto events = get("3/events");  // 0 to 10 s
  EXPECT_EQ(events.type, "text/plain; charset=utf-8");
  EXPECT_EQ(events.body, "; covered\n");
  // With only a start given, the end moves along with it: had it stayed at 10 s, this request
  // would be refused as reversed.
  EXPECT_EQ(get("3/events", {{"from", "20"}}).body, "; covered\n21000,1000,0,0,S,,0,0,0,,x\n");
  // A negative start is accepted, and an event needs only to overlap the span: 21 s to 22 s counts
  // although the span ends at 21.5 s.
  EXPECT_EQ(get("3/events", {{"from", "-5"}, {"to", "21.5"}}).body,
            "; covered\n21000,1000,0,0,S,,0,0,0,,x\n");
  // All the requests above share one description, loaded by the first.
  EXPECT_EQ(loads, 1);
}

TEST_F(RoutesTest, AFailedDescriptionIs503AndIsNotKept) {
  fail_load = true;
  auto r = get("0.m3u8");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Vorelan Server did not answer.\n");
  fail_load = false;
  EXPECT_EQ(get("0.m3u8").status, 200);
  EXPECT_EQ(get("0.m3u8").status, 200);
  // One failed load and one good one; the third request used the description that was kept.
  EXPECT_EQ(loads, 2);
  key.item = "other";  // any item is served
  EXPECT_EQ(get("0.m3u8").status, 200);
  EXPECT_EQ(loads, 3);
}

}  // namespace
}  // namespace sheenvale
