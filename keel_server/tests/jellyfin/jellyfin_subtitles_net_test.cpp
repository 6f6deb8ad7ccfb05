// Subtitles of a folder title over real HTTP on 127.0.0.1: the master playlist read by ffmpeg,
// subtitle playlists and WebVTT segments whose cues match the source files, the worker road of
// embedded tracks (a scripted worker), and the TV apps' subtitle files with live ASS.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "jellyfin/subtitle_rig.hpp"
#include "keel/core/json.hpp"
#include "keel/server/api/subtitle_hls.hpp"
#include "keel/server/enhancer/host.hpp"
#include "support/fake_peer.hpp"

namespace keel::server::testing {
namespace {

namespace hls = api::subtitle_hls;

// The cues of every segment of a subtitle playlist, checked to start inside their segment.
std::vector<hls::Cue> cues_of_playlist(SubtitleRig& rig, const std::string& base,
                                       const std::string& playlist) {
  std::vector<hls::Cue> all;
  std::size_t n = 0;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    auto got = rig.curl(base + line);
    EXPECT_EQ(got.status, 200) << line << " " << got.body;
    EXPECT_EQ(got.headers["content-type"], "text/vtt; charset=utf-8");
    // The processor stream's media times lie 1 s after the title's.
    EXPECT_TRUE(got.body.starts_with("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:90000,LOCAL:00:00:00.000\n\n"))
        << got.body;
    for (const auto& c : hls::parse_vtt(got.body)) {
      EXPECT_GE(c.start, 30.0 * static_cast<double>(n)) << c.text;
      EXPECT_LT(c.start, 30.0 * static_cast<double>(n + 1)) << c.text;
      all.push_back(c);
    }
    ++n;
  }
  EXPECT_EQ(n, 3u);
  return all;
}

void expect_same_cues(const std::vector<hls::Cue>& got, const std::vector<SourceCue>& source) {
  ASSERT_EQ(got.size(), source.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].start, source[i].start, 0.0005) << source[i].text;
    EXPECT_NEAR(got[i].end, source[i].end, 0.0005) << source[i].text;
    // A track's last cue may keep the text's final line feed.
    std::string text = got[i].text;
    while (text.ends_with('\n')) text.pop_back();
    EXPECT_EQ(text, source[i].text);
  }
}

TEST(HlsSubtitles, MasterPlaylistListsTheTextTracks) {
  SubtitleRig rig;
  rig.serve_processor();
  auto got = rig.curl("/v1/enhanced/" + rig.item() + "/master.m3u8?cpu=1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers["content-type"], "application/vnd.apple.mpegurl");
  EXPECT_EQ(got.headers["cache-control"], "no-cache");
  EXPECT_NE(got.body.find("NAME=\"Subtitles 4 (4)\",LANGUAGE=\"fr\""), std::string::npos)
      << got.body;
  EXPECT_NE(got.body.find("NAME=\"English 'SDH' (1)\",LANGUAGE=\"eng\""), std::string::npos);
  EXPECT_NE(got.body.find("NAME=\"Deutsch (2)\",LANGUAGE=\"ger\""), std::string::npos);
  EXPECT_EQ(got.body.find("(3)"), std::string::npos) << "the ASS track is offered as WebVTT only "
                                                        "on request";
  EXPECT_NE(got.body.find("URI=\"subs/3.m3u8?cpu=1\""), std::string::npos);
  // FFmpeg's stream: the variant names a rung the processor road takes, H.264 at the title's
  // size (no upscaling on the processor).
  // The title has no sound, so neither has the stream.
  EXPECT_NE(got.body.find("RESOLUTION=64x36,CODECS=\"avc1.64002a\",VIDEO-RANGE=SDR,"
                          "FRAME-RATE=24.000,SUBTITLES=\"subs\",CLOSED-CAPTIONS=NONE\n"
                          "index.m3u8?cpu=1&maxh=540&abr=2500&seg=4\n"),
            std::string::npos)
      << got.body;

  auto with_ass = rig.curl("/v1/enhanced/" + rig.item() + "/master.m3u8?cpu=1&assvtt=1");
  EXPECT_NE(with_ass.body.find("NAME=\"Styled (3)\""), std::string::npos) << with_ass.body;

  // ffmpeg reads the master over loopback and finds one subtitle stream per rendition.
  const auto probe = core::testing::run_tool(
      {"ffprobe", "-v", "error", "-strict", "experimental", "-print_format", "json",
       "-show_streams", rig.url("/v1/enhanced/" + rig.item() + "/master.m3u8?cpu=1")});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const auto doc = core::json::parse(probe.out);
  ASSERT_TRUE(doc && doc->is_object()) << probe.out;
  std::vector<std::string> languages;
  for (const auto& s : (*doc)["streams"]) {
    if (s.value("codec_type", "") != "subtitle") continue;
    EXPECT_EQ(s.value("codec_name", ""), "webvtt");
    languages.push_back(s.contains("tags") ? s["tags"].value("language", "") : "");
  }
  EXPECT_EQ(languages, (std::vector<std::string>{"eng", "ger", "fr"})) << probe.out;
}

TEST(HlsSubtitles, SegmentsHoldTheSourceCuesInTheirWindows) {
  SubtitleRig rig;
  const std::string base = "/v1/enhanced/" + rig.item() + "/subs/";
  struct Case {
    int track;
    const std::vector<SourceCue>* cues;
  };
  for (const Case& c :
       {Case{3, &sidecar_cues()}, Case{0, &english_cues()}, Case{1, &german_cues()}}) {
    SCOPED_TRACE(c.track);
    auto playlist = rig.curl(base + std::to_string(c.track) + ".m3u8?cpu=1");
    ASSERT_EQ(playlist.status, 200) << playlist.body;
    EXPECT_EQ(playlist.body,
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:30\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:30.000,\n" +
                  std::to_string(c.track) + "/0.vtt?cpu=1\n#EXTINF:30.000,\n" +
                  std::to_string(c.track) + "/1.vtt?cpu=1\n#EXTINF:5.000,\n" +
                  std::to_string(c.track) + "/2.vtt?cpu=1\n#EXT-X-ENDLIST\n");
    expect_same_cues(cues_of_playlist(rig, base, playlist.body), *c.cues);
  }
  // The playlists span the video: its length as ffprobe reads it from the file.
  const auto probe =
      core::testing::run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                               "csv=p=0", rig.film().string()});
  EXPECT_NEAR(std::stod(probe.out), SubtitleRig::kSeconds, 0.5);

  // Past the end: a segment without cues; bad names and tracks.
  EXPECT_EQ(rig.curl(base + "1/99.vtt?cpu=1").body,
            "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:90000,LOCAL:00:00:00.000\n\n");
  // Without the processor switch the sidecar is cut for the worker's stream, whose times are
  // the title's.
  EXPECT_TRUE(rig.curl(base + "3/0.vtt")
                  .body.starts_with("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n"));
  struct Bad {
    std::string path;
    int status;
    std::string text;
  };
  for (const Bad& b : {Bad{"3.M3U8", 400, "malformed subtitle track"},
                       Bad{".m3u8", 400, "malformed subtitle track"},
                       Bad{"x.m3u8", 400, "malformed subtitle track"},
                       Bad{"7.m3u8", 404, "no such subtitle track"},
                       Bad{"1/x.vtt", 400, "malformed subtitle segment"},
                       Bad{"7/0.vtt", 404, "no such subtitle track"},
                       Bad{"-1/0.vtt", 400, "Cannot parse `track`"}}) {
    SCOPED_TRACE(b.path);
    auto got = rig.curl(base + b.path);
    EXPECT_EQ(got.status, b.status);
    EXPECT_NE(got.body.find(b.text), std::string::npos) << got.body;
  }
  EXPECT_EQ(rig.curl(base + "+1.m3u8?cpu=1").status, 200);
  EXPECT_EQ(rig.curl("/v1/enhanced/i_zzzz/subs/0.m3u8").status, 400);
  EXPECT_EQ(rig.curl("/v1/enhanced/i_bbbbbbbbbbbbbbbb/subs/0.m3u8").status, 404);
}

// Where a player puts a cue that the server cuts: its time less LOCAL plus MPEGTS, against the
// stream's first picture, is the cue's time against the source's first picture. Also for a
// clip whose pictures start 21 ms late (AAC sound), which both roads put on their first frame
// slot: the processor stream's is read with ffprobe, the worker's is at 0 (its own test reads
// it). The file's own track and the sidecar beside it.
TEST(HlsSubtitles, ServerCutCuesMeetTheirPictures) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "late pictures" : "pictures at 0");
    SubtitleRig rig(jellyfin::server_router, late);
    rig.serve_processor();
    // The packet times of `stream`, only the first `count` of them when it is not 0.
    const auto first_packet = [](const std::string& input, const char* stream, int count = 0) {
      std::vector<std::string> argv{"ffprobe",         "-v",   "error",
                                    "-select_streams", stream, "-show_entries",
                                    "packet=pts_time", "-of",  "csv=p=0"};
      if (count > 0) argv.insert(argv.end(), {"-read_intervals", "%+#" + std::to_string(count)});
      argv.push_back(input);
      const auto r = core::testing::run_tool(argv);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      std::vector<double> out;
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);) out.push_back(std::atof(line.c_str()));
      return out;
    };
    const double source = first_packet(rig.film().string(), "v:0", 1).front();
    EXPECT_NEAR(source, late ? 0.021 : 0, 0.0015);
    const auto english = first_packet(rig.film().string(), "s:0");
    ASSERT_EQ(english.size(), english_cues().size());
    const double processor = first_packet(rig.url("/v1/enhanced/" + rig.item() +
                                                  "/index.m3u8?cpu=1&maxh=540&abr=2500&seg=4"),
                                          "v:0", 1)
                                 .front();
    struct Case {
      std::string segment;
      std::string text;
      double source_cue;
      double stream_first;
    } cases[] = {
        {"0/1.vtt?cpu=1", "At thirty", english[1], processor},
        {"3/0.vtt?cpu=1", "Bonjour", sidecar_cues()[0].start, processor},
        {"3/0.vtt", "Bonjour", sidecar_cues()[0].start, 0},
    };
    for (const auto& c : cases) {
      const auto got = rig.curl("/v1/enhanced/" + rig.item() + "/subs/" + c.segment);
      ASSERT_EQ(got.status, 200) << got.body;
      const std::string prefix = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:";
      ASSERT_TRUE(got.body.starts_with(prefix)) << got.body;
      const double mpegts = std::atof(got.body.c_str() + prefix.size()) / 90000;
      const auto local = got.body.find(",LOCAL:");
      ASSERT_NE(local, std::string::npos) << got.body;
      const auto local_time = hls::parse_timestamp(got.body.substr(local + 7, 12));
      ASSERT_TRUE(local_time);
      const auto cues = hls::parse_vtt(got.body);
      ASSERT_FALSE(cues.empty());
      EXPECT_EQ(cues[0].text, c.text);
      EXPECT_NEAR(cues[0].start - *local_time + mpegts - c.stream_first, c.source_cue - source,
                  0.002)
          << c.segment << ": stream starts at " << c.stream_first << ", source at " << source
          << "\n"
          << got.body;
    }
  }
}

// A worker at a fixed loopback address that answers subtitle requests as the test scripts.
struct ScriptedWorker {
  explicit ScriptedWorker(SubtitleRig& rig, FakePeer::Handler handler) : peer(std::move(handler)) {
    enhancer::HostConfig config;
    config.upstream =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), peer.port());
    rig.server.state->workers = std::make_shared<enhancer::EnhancerHost>(config);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) out.push_back(r.target);
    return out;
  }
  FakePeer peer;
};

TEST(HlsSubtitles, EmbeddedTracksComeFromTheWorkerUnlessOnTheProcessor) {
  SubtitleRig rig;
  ScriptedWorker worker(rig, [](const PeerRequest& r) -> std::optional<std::string> {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string prefix = "/v1/enhanced/i_bcdefghijklmnopq/subs/";
    if (path == prefix + "0.m3u8") {
      return answer(200, "OK", "#EXTM3U\r\n#EXTINF:6.000,\r\n0/0.vtt?x=1\r\n10/0.vtt\r\n");
    }
    if (path == prefix + "0/4.vtt") return answer(200, "OK", "WEBVTT\n\nfrom the worker\n");
    if (path == prefix + "1/0.vtt") return answer(404, "Not Found", "no");
    return answer(500, "Oops", "broken");
  });
  const std::string base = "/v1/enhanced/" + rig.item() + "/subs/";
  // The file's streams come first: track n is the worker's ordinal n.
  auto playlist = rig.curl(base + "0.m3u8?x=1");
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_EQ(playlist.body, "#EXTM3U\n#EXTINF:6.000,\n0/0.vtt?x=1\n10/0.vtt\n");
  auto seg = rig.curl(base + "0/4.vtt");
  EXPECT_EQ(seg.status, 200);
  EXPECT_EQ(seg.body, "WEBVTT\n\nfrom the worker\n");
  EXPECT_EQ(seg.headers["cache-control"], "no-store");
  auto missing = rig.curl(base + "1/0.vtt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("no such item or segment"), std::string::npos);
  auto broken = rig.curl(base + "1.m3u8");
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(broken.headers["retry-after"], "1");

  // cpu=0 first: still the worker's stream; the sidecar never goes to the worker.
  const auto before = worker.targets().size();
  EXPECT_NE(rig.curl(base + "0.m3u8?cpu=0&cpu=1").body.find("0/0.vtt?x=1"), std::string::npos);
  EXPECT_EQ(worker.targets().size(), before + 1);
  EXPECT_EQ(rig.curl(base + "3.m3u8").status, 200);
  EXPECT_EQ(rig.curl(base + "0.m3u8?cpu=1").status, 200);
  EXPECT_EQ(worker.targets().size(), before + 1);
}

TEST(HlsSubtitles, PlainMasterTakesTheWorkersPictureAndTheQuerysRate) {
  SubtitleRig rig;
  std::string status_item = SubtitleRig::item();
  std::string status_body = ",\"width\":3840,\"height\":2160}";
  ScriptedWorker worker(rig, [&](const PeerRequest& r) -> std::optional<std::string> {
    if (r.target == "/v1/enhanced/status") {
      return answer(200, "OK", "{\"item\":\"" + status_item + "\"" + status_body);
    }
    if (r.target.starts_with("/v1/enhanced/" + SubtitleRig::item() + "/index.m3u8")) {
      return answer(200, "OK", "#EXTM3U\n");
    }
    return answer(404, "Not Found", "no");
  });
  const std::string base = "/v1/enhanced/" + rig.item() + "/master.m3u8";
  struct Case {
    std::string query;
    std::string attributes;
  };
  // The upstream worker's level interpolates and adds HDR; its status names what it reads. The
  // title has no sound: no stream of it names a sound codec unless the worker says it has one.
  const std::string big = "RESOLUTION=3840x2160,CODECS=\"hvc1.2.4.L150.B0\",";
  for (const Case& c : {Case{"tv=1&fi=1&fx=30", big + "FRAME-RATE=60.000,VIDEO-RANGE=SDR"},
                        Case{"tv=1&fi=1&fx=5", big + "FRAME-RATE=48.000,VIDEO-RANGE=SDR"},
                        Case{"tv=1&fi=2", big + "FRAME-RATE=48.000,VIDEO-RANGE=SDR"},
                        Case{"tv=1&di=1&hdr=1", big + "FRAME-RATE=48.000,VIDEO-RANGE=PQ"},
                        // A headset stream has no sound.
                        Case{"tv=0&fi=3",
                             "RESOLUTION=3840x2160,CODECS=\"hvc1.2.4.L150.B0\","
                             "FRAME-RATE=24.000,VIDEO-RANGE=SDR"},
                        Case{"tv=1&src=pq&snd=flac",
                             "RESOLUTION=3840x2160,CODECS=\"hvc1.2.4.L150.B0\","
                             "FRAME-RATE=24.000,VIDEO-RANGE=PQ"},
                        Case{"av1=1", "RESOLUTION=3840x2160,FRAME-RATE=24.000,VIDEO-RANGE=SDR"}}) {
    SCOPED_TRACE(c.query);
    auto got = rig.curl(base + "?" + c.query);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_NE(
        got.body.find("#EXT-X-STREAM-INF:BANDWIDTH=60000000," + c.attributes +
                      ",SUBTITLES=\"subs\",CLOSED-CAPTIONS=NONE\nindex.m3u8?" + c.query + "\n"),
        std::string::npos)
        << got.body;
  }
  // The worker was asked for the stream's playlist, with the client's query.
  bool asked = false;
  for (const auto& t : worker.targets()) {
    asked = asked || t == "/v1/enhanced/" + SubtitleRig::item() + "/index.m3u8?tv=1&fi=1&fx=30";
  }
  EXPECT_TRUE(asked);
  // What the worker says it makes goes before what its level lets it make: no in-between
  // pictures and no HDR although the query asks for them, a picture upscaled to 1280 x 720.
  status_body =
      ",\"width\":64,\"height\":36,\"out_width\":1280,\"out_height\":720,"
      "\"fps\":24,\"hdr_used\":false}";
  auto made = rig.curl(base + "?tv=1&fi=1&hdr=1");
  EXPECT_NE(made.body.find("BANDWIDTH=60000000,RESOLUTION=1280x720,CODECS=\"hvc1.2.4.L123.B0\","
                           "FRAME-RATE=24.000,VIDEO-RANGE=SDR,"),
            std::string::npos)
      << made.body;
  // A status of another stream says nothing of this one: the title's own picture.
  // The sound it says it carries: E-AC-3 made from a track of more than two channels.
  status_body = ",\"width\":64,\"height\":36,\"sound\":\"ac3 6 ch at 44100 Hz, to E-AC-3 5.1\"}";
  auto surround = rig.curl(base + "?tv=1&audio=1");
  EXPECT_NE(surround.body.find("BANDWIDTH=60000000,RESOLUTION=64x36,CODECS=\"hvc1.2.4.L123.B0,"
                               "ec-3\",FRAME-RATE=24.000,VIDEO-RANGE=SDR,"),
            std::string::npos)
      << surround.body;
  status_item = "i_zzzzzzzzzzzzzzzz";
  auto other = rig.curl(base + "?tv=1");
  EXPECT_NE(other.body.find("BANDWIDTH=60000000,RESOLUTION=64x36,CODECS=\"hvc1.2.4.L123.B0\","
                            "FRAME-RATE=24.000,VIDEO-RANGE=SDR,"),
            std::string::npos)
      << other.body;

  struct Ladder {
    std::string query;
    int status;
    std::string text;
  };
  for (const Ladder& l :
       {Ladder{"ladder=", 400, "malformed ladder"}, Ladder{"ladder=abc", 400, "malformed ladder"},
        Ladder{"tv=1&ladder=abc_3000x720&start=90", 200,
               "RESOLUTION=64x36,CODECS=\"hvc1.2.4.L123.B0\","
               "VIDEO-RANGE=SDR,FRAME-RATE=24.000,SUBTITLES=\"subs\","
               "CLOSED-CAPTIONS=NONE\nindex.m3u8?tv=1&maxh=720&abr=3000&seg=4"
               "&start=90\n"}}) {
    SCOPED_TRACE(l.query);
    auto got = rig.curl(base + "?" + l.query);
    EXPECT_EQ(got.status, l.status) << got.body;
    EXPECT_NE(got.body.find(l.text), std::string::npos) << got.body;
  }
  EXPECT_EQ(rig.curl("/v1/enhanced/x/master.m3u8?ladder=1x1&cpu=1").status, 400);
}

TEST(JellyfinSubtitles, WholeTracksInBothFormats) {
  SubtitleRig rig;
  const std::string base = "/Videos/" + rig.jellyfin_id() + "/" + rig.jellyfin_id() + "/Subtitles/";
  auto vtt = rig.curl(base + "0/0/Stream.vtt");
  ASSERT_EQ(vtt.status, 200) << vtt.body;
  EXPECT_EQ(vtt.headers["content-type"], "text/vtt; charset=utf-8");
  EXPECT_EQ(vtt.headers["cache-control"], "max-age=3600");
  expect_same_cues(hls::parse_vtt(vtt.body), english_cues());

  auto sidecar = rig.curl(base + "3/Stream.vtt");
  ASSERT_EQ(sidecar.status, 200) << sidecar.body;
  expect_same_cues(hls::parse_vtt(sidecar.body), sidecar_cues());

  auto ass = rig.curl(base + "2/0/Stream.ass");
  ASSERT_EQ(ass.status, 200) << ass.body;
  EXPECT_EQ(ass.headers["content-type"], "text/x-ssa; charset=utf-8");
  EXPECT_NE(ass.body.find("[Script Info]"), std::string::npos);
  EXPECT_NE(ass.body.find("Styled"), std::string::npos);
  EXPECT_NE(rig.curl(base + "1/0/Stream.ssa").body.find("Vierzig"), std::string::npos);
  EXPECT_EQ(rig.curl(base + "1/0/Stream.ssa").headers["content-type"], "text/x-ssa; charset=utf-8");
  auto upper = rig.curl(base + "1/0/Stream.ASS");
  EXPECT_EQ(upper.headers["content-type"], "text/vtt; charset=utf-8");
  EXPECT_TRUE(upper.body.starts_with("WEBVTT"));
  EXPECT_EQ(rig.curl(base + "+1/0/Stream.srt").status, 200);

  struct Bad {
    std::string path;
    int status;
    std::string text;
  };
  for (const Bad& b :
       {Bad{base + "3a/0/Stream.vtt", 400, "malformed subtitle number"},
        Bad{base + "18446744073709551616/0/Stream.vtt", 400, "malformed subtitle number"},
        Bad{"/Videos/nothing/x/Subtitles/1/0/Stream.vtt", 404, "no such item"},
        Bad{base + "9/0/Stream.vtt", 404, ""}}) {
    SCOPED_TRACE(b.path);
    auto got = rig.curl(b.path);
    EXPECT_EQ(got.status, b.status) << got.body;
    EXPECT_NE(got.body.find(b.text), std::string::npos) << got.body;
  }
}

TEST(JellyfinSubtitles, LiveAssFromTheWorker) {
  SubtitleRig rig;
  ScriptedWorker worker(rig, [](const PeerRequest& r) -> std::optional<std::string> {
    const std::string prefix = "/v1/enhanced/i_bcdefghijklmnopq/subs/2/";
    if (r.target == prefix + "head.ass") return answer(200, "OK", "[Script Info]\nLive: yes");
    if (r.target.starts_with(prefix + "events?")) {
      return answer(200, "OK", "; covered\nDialogue: " + r.target.substr(prefix.size()));
    }
    return answer(404, "Not Found", "no");
  });
  const std::string base = "/Videos/" + rig.jellyfin_id() + "/" + rig.jellyfin_id() + "/Subtitles/";
  auto head = rig.curl(base + "2/0/Live.ass");
  ASSERT_EQ(head.status, 200) << head.body;
  EXPECT_EQ(head.body, "[Script Info]\nLive: yes\n");
  EXPECT_EQ(head.headers["content-type"], "text/x-ssa; charset=utf-8");
  EXPECT_EQ(head.headers["cache-control"], "no-store");

  struct Case {
    std::string query;
    int status;
    std::string text;
  };
  for (const Case& c :
       {Case{"from=-5", 200, "events?from=0.000&to=10.000"},
        Case{"from=12.25&to=20&wait=%2B250", 200, "events?from=12.250&to=20.000&wait=250"},
        Case{"from=1&wait=-1", 200, "events?from=1.000&to=11.000\n"},
        Case{"from=12.5&to=12.5", 400, "from must come before to"},
        Case{"to=inf", 400, "from must come before to"}}) {
    SCOPED_TRACE(c.query);
    auto got = rig.curl(base + "2/0/Live/events?" + c.query);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_NE((got.body + "\n").find(c.text), std::string::npos) << got.body;
    if (c.status == 200) {
      EXPECT_EQ(got.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(got.headers["cache-control"], "no-store");
    }
  }
  // Not a live track: 404 before the window is looked at.
  auto not_live = rig.curl(base + "1/0/Live/events?from=5&to=1");
  EXPECT_EQ(not_live.status, 404);
  EXPECT_NE(not_live.body.find("this track is not sent live"), std::string::npos);
  EXPECT_EQ(rig.curl(base + "x/0/Live/events").status, 400);

  // A sidecar's Live.ass is the whole track as ASS at once, the worker not asked.
  const auto before = worker.targets().size();
  auto whole = rig.curl(base + "3/0/Live.ass");
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.body.find("Bonjour"), std::string::npos);
  EXPECT_NE(whole.body.find("[Script Info]"), std::string::npos);
  EXPECT_EQ(whole.headers["cache-control"], "no-store");
  EXPECT_EQ(worker.targets().size(), before);
}

TEST(JellyfinSubtitles, SilentWorkersMeanTheWholeTrackOrConflict) {
  SubtitleRig rig;
  ScriptedWorker worker(rig, [](const PeerRequest&) -> std::optional<std::string> {
    return answer(503, "Busy", "not yet");
  });
  const std::string base = "/Videos/" + rig.jellyfin_id() + "/" + rig.jellyfin_id() + "/Subtitles/";
  auto events = rig.curl(base + "2/0/Live/events?from=0");
  EXPECT_EQ(events.status, 409);
  EXPECT_NE(events.body.find("no enhancer is reading this title"), std::string::npos);

  // The header search asks again until its deadline, then sends the whole track.
  auto head = rig.curl(base + "2/0/Live.ass");
  ASSERT_EQ(head.status, 200) << head.body;
  EXPECT_NE(head.body.find("Styled"), std::string::npos);
  EXPECT_EQ(head.headers["cache-control"], "no-store");
  std::size_t asked = 0;
  for (const auto& t : worker.targets()) asked += t.ends_with("/subs/2/head.ass");
  EXPECT_GT(asked, 1u);
}

}  // namespace
}  // namespace keel::server::testing
