/*
 * Puts the subtitle routes behind a loopback HTTP server and lets ffmpeg fetch and read what they
 * serve. A short film with a two-cue text track is made first, and a loader hands the routes a
 * fixed description of it. The server's handler splits a request path into an item and a route
 * path. Requests then go from the playlist to its segments, as a player's would.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/http/http_client.hpp"
#include "sheenvale/http/http_server.hpp"
#include "sheenvale/subtitles/subtitle_routes.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::TempDir;

// A text track of an ffmpeg-made film, served as an HLS WebVTT rendition over loopback HTTP.
TEST(SubtitleRoutesOverHttp, ATextTrackIsServedAsWebVttThatParses) {
  TempDir dir;
  std::ofstream(dir / "a.srt") << "1\n00:00:01,000 --> 00:00:02,500\nFirst line\n\n"
                                  "2\n00:00:05,000 --> 00:00:06,000\nSecond\n\n";
  make_fixture({"-f", "lavfi", "-i", "color=black:s=64x64:r=24:d=8", "-i", (dir / "a.srt").string(),
                "-map", "0", "-map", "1", "-c:v", "libx264", "-preset", "ultrafast", "-c:s", "srt",
                (dir / "film.mkv").string()});
  TextSubtitles text;
  // The description has to match the film made above: 8 s at 24 fps is 192 frames, and 96 frames
  // to a segment gives two segments of 4 s, numbered 0 and 1.
  SubtitleRoutes routes(text, [&](const std::string&) -> tl::expected<SubtitleTitle, EnhanceError> {
    return SubtitleTitle{{{(dir / "film.mkv").string(), "", 0}}, 96, 24, 1, 192, 2};
  });
  HTTPServer server;
  const std::string prefix = "/v1/enhanced/";
  // Port 0 lets the system pick a free port, so the base address can only be built from
  // server.port() after the start.
  ASSERT_TRUE(server.start("127.0.0.1", 0, [&](const HTTPRequest& req) {
    std::string_view path = req.path;
    if (path.substr(0, prefix.size()) != prefix) return HTTPResponse::text(404, "not found\n");
    path.remove_prefix(prefix.size());
    auto slash = path.find("/subs/");
    if (slash == std::string_view::npos) return HTTPResponse::text(404, "not found\n");
    SubtitleKey key;
    key.item = std::string(path.substr(0, slash));
    // 6 is the length of "/subs/": "t1/subs/0.m3u8" splits into the item "t1" and the route path
    // "0.m3u8".
    return routes.subtitles(key, path.substr(slash + 6), req.query);
  }));
  const std::string base =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/enhanced/t1/subs/";
  auto playlist = http_get(base + "0.m3u8", 10);
  ASSERT_TRUE(playlist);
  EXPECT_EQ(playlist->second, 200);
  EXPECT_NE(playlist->first.find("0/1.vtt?q=2&hdr=0\n"), std::string::npos);

  // ffmpeg plays the rendition through its own HLS reader and finds both cues.
  auto played = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "http,tcp",
                          "-i", base + "0.m3u8", "-f", "webvtt", "pipe:1"});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  EXPECT_NE(played.out.find("First line"), std::string::npos) << played.out;
  EXPECT_NE(played.out.find("Second"), std::string::npos) << played.out;

  auto seg = http_get(base + "0/0.vtt?q=2&hdr=0", 10);
  ASSERT_TRUE(seg);
  auto cues = parse_webvtt(seg->first);
  // Segment 0 ends at 4 s, so the cue that starts at 5 s must not appear in it.
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0], (Cue{1, 2.5, "", "First line"}));
  EXPECT_EQ(http_get(base + "0/2.vtt", 10)->second, 404);
}

}  // namespace
}  // namespace sheenvale
