#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "sheenvale/api/service.hpp"
#include "sheenvale/base/log.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/http/http_client.hpp"
#include "sheenvale/http/http_server.hpp"
#include "sheenvale/plan/fit.hpp"
#include "support/companion.hpp"
#include "support/files.hpp"

namespace sheenvale {
namespace {

using namespace std::chrono_literals;
using keel::core::testing::eventually;
using keel::core::testing::free_port;
using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::TempDir;
using sheenvale::testing::Companion;
using sheenvale::testing::read_file;

constexpr const char* kRecord = R"({"video":{"width":160,"height":96,"fps":24,"codec":"h264"},
  "parts":[{"id":"p","file_name":"a.mp4","media_path":"/v1/media/a","duration_sec":3,
            "playable":{"mode":"direct"}}]})";

// The worker's ffmpeg while it lives: a shell script in a folder of its own that runs `before`
// (which sees the arguments as "$@") and then the real ffmpeg. Going, it takes the folder and
// what the script waits for in it.
class FakeFfmpeg {
 public:
  explicit FakeFfmpeg(const std::string& before) {
    std::ofstream(dir_ / "ffmpeg") << "#!/bin/sh\n" << before << "exec ffmpeg \"$@\"\n";
    std::filesystem::permissions(dir_ / "ffmpeg", std::filesystem::perms::owner_all);
    ::setenv("VORELAN_FFMPEG", (dir_ / "ffmpeg").c_str(), 1);
  }
  ~FakeFfmpeg() { ::unsetenv("VORELAN_FFMPEG"); }
  FakeFfmpeg(const FakeFfmpeg&) = delete;
  FakeFfmpeg& operator=(const FakeFfmpeg&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

class ServiceNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new TempDir;
    make_fixture({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=24:duration=3", "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", (*clips_ / "a.mp4").string()});
    make_fixture({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24:duration=2", "-c:v",
                  "libx264", "-pix_fmt", "yuv420p", (*clips_ / "b.mp4").string()});
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  void SetUp() override {
    companion_.serve("/v1/media/a", read_file(*clips_ / "a.mp4"));
    companion_.serve("/v1/items/i_a", kRecord);
    companion_.serve("/v1/items/i_b", kRecord);
  }
  std::unique_ptr<Service> make(std::chrono::milliseconds idle = 120000ms,
                                std::chrono::milliseconds tick = 5000ms, int ahead = 5) {
    ServiceOptions options;
    options.companion = companion_.base();
    options.upscaler = "bicubic";
    options.bicubic_ms = 1;
    options.ahead = ahead;
    ServiceParts parts;
    parts.costs_file = dir_ / "frame-costs.tsv";
    parts.idle = idle;
    parts.watchdog_tick = tick;
    auto service = std::make_unique<Service>(options, parts);
    // A player's usual waits are too short for the first pictures on a machine loaded by the
    // rest of the suite; every wait here ends early once the answer is ready.
    service->wait = 90s;
    service->init_wait = 90s;
    return service;
  }
  static HTTPResponse get(Service& s, const std::string& path, Query query = {},
                          const std::string& method = "GET") {
    return s.handle(HTTPRequest{method, path, std::move(query), "127.0.0.1:1"});
  }
  static nlohmann::json status(Service& s) {
    return nlohmann::json::parse(get(s, "/v1/enhanced/status").body);
  }
  // The service behind the worker's HTTP server on loopback, as the main server reaches it;
  // the address of its routes ("http://127.0.0.1:port/v1/enhanced/").
  static std::string serve(HTTPServer& server, Service& s) {
    EXPECT_TRUE(
        server.start("127.0.0.1", free_port(), [&s](const HTTPRequest& r) { return s.handle(r); }));
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/enhanced/";
  }
  // A GET over loopback: (body, status), status 0 when the exchange failed.
  static std::pair<std::string, int> fetch(const std::string& url) {
    return http_get(url, 120).value_or(std::pair<std::string, int>{"", 0});
  }
  // A TV title "i_s" read through ffmpeg from a local clip with sound: the pictures of the
  // lavfi `graph`, `width` x `height` at 24 fps, `seconds` long.
  void serve_tv_title(const std::string& graph, double seconds, int width = 320, int height = 240) {
    const auto clip = dir_ / "s.mp4";
    const std::string length = std::to_string(seconds);
    make_fixture({"-f", "lavfi", "-i", graph, "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000:duration=" + length, "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip.string()});
    companion_.serve("/v1/items/i_s",
                     R"({"video":{"width":)" + std::to_string(width) + R"(,"height":)" +
                         std::to_string(height) +
                         R"(,"fps":24,"codec":"h264"},)"
                         R"("parts":[{"id":"p","file_name":"s.mp4","media_path":"/v1/media/s",)"
                         R"("local_path":")" +
                         clip.string() + R"(","duration_sec":)" + length +
                         R"(,"playable":{"mode":"direct"}}]})");
  }

  static inline TempDir* clips_ = nullptr;
  TempDir dir_;
  Companion companion_;
};

TEST_F(ServiceNet, RoutesAndIdleStatus) {
  auto s = make();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v2/x", 404, "not found\n"},
      {"GET", "/v1/enhanced/abc", 404, "not found\n"},
      {"POST", "/v1/enhanced/abc/look/", 405, "GET or HEAD only\n"},
      {"POST", "/v1/enhanced/abc/look", 409, "Another title or setting is playing now.\n"},
      {"GET", "/v1/enhanced/abc/seg/.m4s", 404, "not found\n"},
      {"GET", "/v1/enhanced/abc/seg/1a.m4s", 404, "not found\n"},
      {"GET", "/v1/enhanced/abc/seg/99999999999999999999.m4s", 404, "not found\n"},
      {"GET", "/v1/enhanced/abc/other", 404, "not found\n"},
  };
  for (const auto& c : cases) {
    auto r = get(*s, c.path, {}, c.method);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  auto j = status(*s);
  EXPECT_EQ(j.size(), 40u);
  EXPECT_TRUE(j["item"].is_null());
  EXPECT_EQ(j["q"], 2);
  EXPECT_EQ(j["fps"], 30);
  EXPECT_EQ(j["requested"], -1);
  EXPECT_EQ(j["black_floor"], -1);
  EXPECT_EQ(get(*s, "/v1/enhanced/status", {}, "POST").status, 200);
}

TEST_F(ServiceNet, PlaylistInitAndSegmentsPlayWithTheQueryCarried) {
  auto s = make();
  Query q{{"fi", "1"}, {"up", "1"}, {"first", "3000"}};
  auto list = get(*s, "/v1/enhanced/i_a/index.m3u8", q);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.type, "application/vnd.apple.mpegurl");
  EXPECT_EQ(list.body.rfind("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n", 0), 0u);
  EXPECT_NE(list.body.find("#EXT-X-MAP:URI=\"init.mp4?q=2&hdr=0&fi=1&up=1&first=3000\"\n"),
            std::string::npos);
  EXPECT_NE(list.body.find("#EXTINF:1.000000,\nseg/2.m4s?q=2&hdr=0&fi=1&up=1&first=3000\n"
                           "#EXT-X-ENDLIST\n"),
            std::string::npos);
  auto init = get(*s, "/v1/enhanced/i_a/init.mp4", q);
  ASSERT_EQ(init.status, 200) << init.body;
  std::string stream = init.body;
  for (int n = 0; n < 3; ++n) {
    auto seg = get(*s, "/v1/enhanced/i_a/seg/" + std::to_string(n) + ".m4s", q);
    ASSERT_EQ(seg.status, 200) << n << " " << seg.body;
    stream += seg.body;
  }
  EXPECT_EQ(get(*s, "/v1/enhanced/i_a/seg/3.m4s", q).body, "no such segment\n");
  auto file = dir_ / "out.mp4";
  std::ofstream(file, std::ios::binary) << stream;
  auto r = run_tool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                     "stream=codec_name,width,nb_read_frames", "-of", "json", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto probe = nlohmann::json::parse(r.out)["streams"][0];
  EXPECT_EQ(probe["codec_name"], "hevc");
  EXPECT_EQ(probe["width"], 320);
  EXPECT_EQ(probe["nb_read_frames"], "72");

  auto j = status(*s);
  EXPECT_EQ(j["item"], "i_a");
  EXPECT_EQ(j["upscaler"], "bicubic (Catmull-Rom)");
  EXPECT_EQ(j["out_width"], 320);
  EXPECT_EQ(j["requested"], 2);
  EXPECT_GE(j["restarts"], 1);
  EXPECT_TRUE(j["init_ready"]);
  EXPECT_NE(j["why"].get<std::string>().find("no frame interpolation (its model"),
            std::string::npos);
}

TEST_F(ServiceNet, ASubtitleBurntIntoALiftedTitleHasItsWhiteAtHdrWhite) {
  // The plan keeps HDR when the shader folder holds a network's files.
  std::filesystem::create_directories(dir_ / "shaders" / "lutg");
  std::ofstream(dir_ / "shaders" / "lutg" / "agcm.json") << "{}";
  std::ofstream(dir_ / "shaders" / "lutg" / "agcm.bin") << "";
  setenv("VORELAN_SHADER_DIR", (dir_ / "shaders").c_str(), 1);
  setenv("VORELAN_HDR_MODEL", "lutg", 1);
  std::mutex mu;
  std::condition_variable seen_cv;
  std::optional<SubtitleBurn> seen;
  ServiceOptions options;
  options.companion = companion_.base();
  ServiceParts parts;
  parts.costs_file = dir_ / "frame-costs.tsv";
  // A TV stream, its title read as the plain one and its sound left out.
  parts.load = [plain = parts.load](const std::string& companion, const std::string& item,
                                    double seg_sec,
                                    bool) { return plain(companion, item, seg_sec, false); };
  parts.probe = [](std::string_view, std::int64_t) -> tl::expected<ProbedTitle, EnhanceError> {
    return ProbedTitle{};
  };
  parts.burn = [](std::string_view, int ordinal, int, int) {
    return SubtitleBurn{ordinal, 1920, 1080};
  };
  // The picture source the run opens carries the burn-in as the plan left it.
  parts.sources.pictures = [&](const StreamInfo& info) -> std::unique_ptr<PictureSource> {
    std::lock_guard lock(mu);
    if (info.burn) seen = info.burn;
    seen_cv.notify_all();
    return nullptr;
  };
  Service s(options, parts);
  const Query q{{"tv", "1"}, {"hdr", "1"}, {"peak", "1000"}, {"pgs", "0"}};
  auto list = get(s, "/v1/enhanced/i_a/index.m3u8", q);
  unsetenv("VORELAN_SHADER_DIR");
  unsetenv("VORELAN_HDR_MODEL");
  ASSERT_EQ(list.status, 200) << list.body;
  const std::string why = status(s)["why"];
  EXPECT_NE(why.find("; PGS stream 0 burnt in (canvas 1920x1080)"), std::string::npos) << why;
  EXPECT_NE(why.find("; HDR10 by Vorelan Auto HDR"), std::string::npos) << why;
  std::unique_lock lock(mu);
  ASSERT_TRUE(seen_cv.wait_for(lock, 90s, [&] { return seen.has_value(); }));
  const double white = lifted_white(parse_key("i_a", q).tone.curve());
  EXPECT_LT(white, 0.99);
  EXPECT_DOUBLE_EQ(seen->lifted_white, white);
  FfmpegTitle title;
  title.hdr = true;
  title.burn = seen;
  EXPECT_EQ(caption_white_filter(title).find("val*1.0000"), std::string::npos);
  EXPECT_NE(caption_white_filter(title).find("val*" + fmt(4, white)), std::string::npos);
}

// Opening a TV title runs ffprobe once: the sound probe of the track the loading probe read
// takes that probe; a second look, or another track, probes again.
TEST_F(ServiceNet, OpeningATvTitleProbesItOnce) {
  TempDir tools;
  const auto runs = tools / "runs";
  std::ofstream(tools / "ffprobe")
      << "#!/bin/sh\necho run >> '" << runs.string() << "'\nexec ffprobe \"$@\"\n";
  std::filesystem::permissions(tools / "ffprobe", std::filesystem::perms::owner_all);
  ::setenv("VORELAN_FFMPEG", (tools / "ffmpeg").c_str(), 1);
  auto count = [&] {
    std::ifstream in(runs);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += 1;
    return n;
  };
  companion_.serve(
      "/v1/items/i_t",
      R"({"video":{"width":160,"height":96,"fps":24,"codec":"h264"},"parts":[{"id":"p",)"
      R"("file_name":"a.mp4","media_path":"/v1/media/a","local_path":")" +
          (*clips_ / "a.mp4").string() + R"(","duration_sec":3,"playable":{"mode":"direct"}}]})");
  ServiceParts parts;
  auto info = parts.load(companion_.base(), "i_t", 1.0, true);
  ASSERT_TRUE(info) << info.error().text();
  const std::string input = (*clips_ / "a.mp4").string();
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(parts.probe(input, 0));
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(parts.probe(input, 0));
  (void)parts.probe(input, 1);
  EXPECT_EQ(count(), 3u);
  ::unsetenv("VORELAN_FFMPEG");
}

// The sound description's ffmpeg fails once: the player's next initialisation request prepares
// the title again, and the stream plays from there as a player fetches it.
TEST_F(ServiceNet, AnInitRequestAfterAFailedPreparationPreparesAgain) {
  serve_tv_title("testsrc2=size=320x240:rate=24:duration=2", 2);
  FakeFfmpeg ffmpeg(
      "d=$(dirname \"$0\")\n"
      "for a in \"$@\"; do\n"
      "  if [ \"$a\" = -vn ] && [ ! -e \"$d/failed\" ]; then\n"
      "    : > \"$d/failed\"\n"
      "    echo 'no sound device' >&2; exit 1\n"
      "  fi\ndone\n");
  const auto failed = ffmpeg / "failed";
  auto s = make();
  HTTPServer server;
  const std::string base = serve(server, *s) + "i_s/";
  const std::string q = "?tv=1";

  auto first = fetch(base + "init.mp4" + q);
  EXPECT_EQ(first.second, 503);
  EXPECT_TRUE(std::filesystem::exists(failed));
  EXPECT_NE(first.first.find("no sound"), std::string::npos) << first.first;
  auto init = fetch(base + "init.mp4" + q);
  ASSERT_EQ(init.second, 200) << init.first;
  std::string stream = init.first;
  for (int n = 0; n < 2; ++n) {
    auto seg = fetch(base + "seg/" + std::to_string(n) + ".m4s" + q);
    ASSERT_EQ(seg.second, 200) << n << " " << seg.first;
    stream += seg.first;
  }
  auto file = dir_ / "recovered.mp4";
  std::ofstream(file, std::ios::binary) << stream;
  auto r = run_tool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                     "stream=codec_type,nb_read_frames", "-of", "json", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto streams = nlohmann::json::parse(r.out)["streams"];
  ASSERT_EQ(streams.size(), 2u) << r.out;
  EXPECT_EQ(streams[0]["codec_type"], "video");
  EXPECT_EQ(streams[0]["nb_read_frames"], "48");
  EXPECT_EQ(streams[1]["codec_type"], "audio");
}

// A ladder player whose link slows down: the segment it asks next was made at ten times its
// new rate, so it is made again at that rate rather than handed out as held.
TEST_F(ServiceNet, ASegmentMadeForAFasterLinkIsMadeAgainAtTheLiveRate) {
  // Noise spends whatever rate the encoder is given. The picture is large enough for both
  // rates to stay within one HEVC level: the stream's parameter sets hold for either.
  serve_tv_title("testsrc2=size=960x540:rate=24:duration=4,noise=alls=80:allf=t+u", 4, 960, 540);
  auto s = make();
  HTTPServer server;
  const std::string base = serve(server, *s) + "i_s/";
  const std::string q = "?tv=1&abr=3000&seg=1";
  ASSERT_EQ(fetch(base + "init.mp4" + q).second, 200);
  ASSERT_EQ(fetch(base + "seg/0.m4s" + q + "&rate=3000").second, 200);
  auto fast = fetch(base + "seg/1.m4s" + q + "&rate=3000");
  ASSERT_EQ(fast.second, 200) << fast.first;
  // Under a live rate the run makes one segment ahead of the player: it has made segment 2 at
  // 3000 kbit/s when it waits before segment 3.
  ASSERT_TRUE(eventually([&] { return status(*s)["segment"] == 3; }, 90s));
  auto slow = fetch(base + "seg/2.m4s" + q + "&rate=300");
  ASSERT_EQ(slow.second, 200) << slow.first;
  EXPECT_LT(slow.first.size() * 3, fast.first.size())
      << slow.first.size() << " " << fast.first.size();
  auto j = status(*s);
  EXPECT_EQ(j["rate_kbps"], 300);
  EXPECT_EQ(j["restarts"], 2);
}

// A ladder player on a slow link from the start: its first segment is made at its rate, not at
// the rung's.
TEST_F(ServiceNet, ALiveRateBelowTheRungHoldsFromTheFirstSegment) {
  serve_tv_title("testsrc2=size=960x540:rate=24:duration=2,noise=alls=80:allf=t+u", 2, 960, 540);
  auto s = make();
  HTTPServer server;
  const std::string base = serve(server, *s) + "i_s/";
  const std::string q = "?tv=1&abr=3000&seg=1&rate=300";
  ASSERT_EQ(fetch(base + "init.mp4" + q).second, 200);
  auto first = fetch(base + "seg/0.m4s" + q);
  ASSERT_EQ(first.second, 200) << first.first;
  // A second at 300 kbit/s, with its sound; at the rung's 3000 kbit/s it is ten times that.
  EXPECT_LT(first.first.size(), 3000u * 1000 / 8 / 3);
}

// The segments kept around the one asked reach the look-ahead and five more: a player going
// back to the start leaves nothing held near the end.
TEST_F(ServiceNet, SegmentsBeyondTheKeptWindowAreMadeAgain) {
  make_fixture({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=24:duration=8", "-c:v", "libx264",
                "-pix_fmt", "yuv420p", (dir_ / "l.mp4").string()});
  companion_.serve("/v1/media/l", read_file(dir_ / "l.mp4"));
  companion_.serve("/v1/items/i_l", R"({"video":{"width":160,"height":96,"fps":24,"codec":"h264"},
    "parts":[{"id":"p","file_name":"l.mp4","media_path":"/v1/media/l","duration_sec":8,
              "playable":{"mode":"direct"}}]})");
  // One segment of look-ahead: segments 0 to 6 are kept around segment 0.
  auto s = make(120000ms, 5000ms, 1);
  HTTPServer server;
  const std::string base = serve(server, *s) + "i_l/";
  ASSERT_EQ(fetch(base + "seg/7.m4s").second, 200);
  ASSERT_EQ(fetch(base + "seg/0.m4s").second, 200);
  ASSERT_EQ(fetch(base + "seg/7.m4s").second, 200);
  EXPECT_EQ(status(*s)["restarts"], 3);
}

TEST_F(ServiceNet, OneTitleAtATimeAndAPlaylistTakesOver) {
  auto s = make();
  ASSERT_EQ(get(*s, "/v1/enhanced/i_a/index.m3u8").status, 200);
  auto other = get(*s, "/v1/enhanced/i_b/seg/0.m4s");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(get(*s, "/v1/enhanced/i_a/seg/0.m4s", {{"q", "3"}}).status, 409);
  ASSERT_EQ(get(*s, "/v1/enhanced/i_b/index.m3u8").status, 200);
  EXPECT_EQ(status(*s)["item"], "i_b");
  EXPECT_EQ(get(*s, "/v1/enhanced/i_b/look", {}, "POST").body, "ok\n");
  EXPECT_EQ(get(*s, "/v1/enhanced/i_a/look", {}, "POST").status, 409);
}

TEST_F(ServiceNet, PlaylistStartPlacesTheRunAndAnUnreadableTitleIs503) {
  auto s = make();
  auto list = get(*s, "/v1/enhanced/i_a/index.m3u8", {{"start", "99"}});
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("#EXT-X-START:TIME-OFFSET=2.900,PRECISE=YES\n"), std::string::npos);
  auto j = status(*s);
  EXPECT_EQ(j["requested"], 2);
  EXPECT_EQ(j["start_segment"], 2);
  EXPECT_EQ(j["restarts"], 1);
  auto seg = get(*s, "/v1/enhanced/i_a/seg/2.m4s");
  EXPECT_EQ(seg.status, 200) << seg.body;
  EXPECT_EQ(status(*s)["restarts"], 1);
  EXPECT_EQ(get(*s, "/v1/enhanced/i_a/index.m3u8", {{"start", "nan"}}).status, 200);

  auto missing = get(*s, "/v1/enhanced/i_zz/index.m3u8");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body.back(), '\n');
  EXPECT_EQ(status(*s)["item"], "i_a");
}

// The status names the segment the run is at: none made yet reads 0, and a run restarted at
// segment 2 reads 2 before its first frame. The run is held there while ffmpeg, which reads the
// TV title's pictures, waits for the test.
TEST_F(ServiceNet, TheStatusReadsTheSegmentTheRunIsAt) {
  serve_tv_title("testsrc2=size=320x240:rate=24:duration=3", 3);
  auto s = make();
  HTTPServer server;
  const std::string base = serve(server, *s) + "i_s/";
  // Gone before the service, whose run may wait for the held ffmpeg.
  FakeFfmpeg ffmpeg(
      "d=$(dirname \"$0\")\n"
      "for a in \"$@\"; do\n"
      "  if [ \"$a\" = -an ] && [ -e \"$d/hold\" ]; then\n"
      "    : > \"$d/held\"\n"
      "    while [ -e \"$d/hold\" ]; do sleep 0.05; done\n"
      "  fi\ndone\n");
  const auto hold = ffmpeg / "hold";
  const auto held = ffmpeg / "held";
  ASSERT_EQ(fetch(base + "init.mp4?tv=1").second, 200);
  auto j = status(*s);
  EXPECT_EQ(j["segment"], 0);
  EXPECT_FALSE(j["running"]);
  EXPECT_EQ(j["fps"], 24);

  std::ofstream(hold) << "";
  ASSERT_EQ(fetch(base + "index.m3u8?tv=1&start=2.5").second, 200);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(held); }, 90s));
  j = status(*s);
  EXPECT_EQ(j["segment"], 2);
  EXPECT_EQ(j["start_segment"], 2);
  EXPECT_TRUE(j["running"]);
  std::filesystem::remove(hold);
  EXPECT_EQ(fetch(base + "seg/2.m4s?tv=1").second, 200);
}

// A player that opens the playlist again at a position whose segment is held keeps the run
// that made it: nothing restarts, and the segment is handed out as held.
TEST_F(ServiceNet, APlaylistStartOnAHeldSegmentKeepsTheRun) {
  auto s = make();
  HTTPServer server;
  const std::string base = serve(server, *s) + "i_a/";
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(fetch(base + "seg/" + std::to_string(n) + ".m4s").second, 200) << n;
  }
  ASSERT_EQ(status(*s)["restarts"], 1);
  for (const char* start : {"0", "1.5"}) {
    auto list = fetch(base + "index.m3u8?start=" + std::string(start));
    ASSERT_EQ(list.second, 200) << list.first;
  }
  EXPECT_EQ(fetch(base + "seg/1.m4s").second, 200);
  auto j = status(*s);
  EXPECT_EQ(j["restarts"], 1);
  EXPECT_EQ(j["requested"], 1);
}

TEST_F(ServiceNet, AnotherKeyDropsTheSegmentsOfTheOldOne) {
  auto s = make();
  for (int n = 0; n < 2; ++n) {
    ASSERT_EQ(get(*s, "/v1/enhanced/i_a/seg/" + std::to_string(n) + ".m4s", {{"q", "1"}}).status,
              200);
  }
  EXPECT_GE(status(*s)["segments_held"], 1);
  // The quality step is part of the key: the playlist of q=3 takes over and nothing made for
  // q=1 is handed out for it.
  ASSERT_EQ(get(*s, "/v1/enhanced/i_a/index.m3u8", {{"q", "3"}}).status, 200);
  auto j = status(*s);
  EXPECT_EQ(j["q"], 3);
  EXPECT_EQ(j["segments_held"], 0);
  EXPECT_EQ(get(*s, "/v1/enhanced/i_a/seg/0.m4s", {{"q", "1"}}).status, 409);
}

TEST_F(ServiceNet, ARungOfAnotherSizeGetsItsOwnInitialisationAndSegments) {
  // A TV title read through ffmpeg from its local file.
  companion_.serve("/v1/items/i_tv", std::string(R"({"video":{"width":320,"height":240,"fps":24,
    "codec":"h264"},"parts":[{"id":"p","file_name":"b.mp4","media_path":"/v1/media/b",
    "local_path":")") + (*clips_ / "b.mp4").string() +
                                         R"(","duration_sec":2,
    "playable":{"mode":"direct"}}]})");
  auto s = make();
  Query big{{"tv", "1"}, {"abr", "3000"}, {"maxh", "240"}};
  Query small{{"tv", "1"}, {"abr", "3000"}, {"maxh", "144"}};
  auto stream = [&](const Query& q) {
    auto init = get(*s, "/v1/enhanced/i_tv/init.mp4", q);
    EXPECT_EQ(init.status, 200) << init.body;
    auto seg = get(*s, "/v1/enhanced/i_tv/seg/0.m4s", q);
    EXPECT_EQ(seg.status, 200) << seg.body;
    auto file = dir_ / ("rung" + q.at("maxh") + ".mp4");
    std::ofstream(file, std::ios::binary) << init.body << seg.body;
    auto r = run_tool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                       "stream=width,height,nb_read_frames", "-of", "json", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out)["streams"][0];
  };
  auto first = stream(big);
  EXPECT_EQ(first["width"], 320);
  // Another rung of the same ladder is admitted, and made at its own size.
  auto second = stream(small);
  EXPECT_EQ(second["width"], 192);
  EXPECT_EQ(second["height"], 144);
  EXPECT_EQ(second["nb_read_frames"], "48");  // one 4 s segment holds the 2 s title
  EXPECT_EQ(status(*s)["width"], 192);
  // The subtitle routes read the same TV description, fetched once.
  auto subs = get(*s, "/v1/enhanced/i_tv/subs/0.m3u8", small);
  EXPECT_EQ(subs.status, 200) << subs.body;
  auto asked = companion_.paths();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/v1/items/i_tv"), 1);
}

TEST_F(ServiceNet, WatchdogDropsAnIdleTitle) {
  // The idle limit must outlast a cold first request on a loaded machine.
  auto s = make(1500ms, 100ms);
  ASSERT_EQ(get(*s, "/v1/enhanced/i_a/init.mp4").status, 200);
  for (int i = 0; i < 250 && !status(*s)["item"].is_null(); ++i) std::this_thread::sleep_for(20ms);
  auto j = status(*s);
  EXPECT_TRUE(j["item"].is_null());
  EXPECT_FALSE(j["init_ready"]);
  EXPECT_EQ(j["segments_held"], 0);
  // The figures of the last title stay: its own rate, not the idle 30.
  EXPECT_EQ(j["fps"], 24);
  EXPECT_EQ(get(*s, "/v1/enhanced/i_a/init.mp4").status, 200);
}

TEST_F(ServiceNet, DeepenBlacksWithoutAGraphicsDeviceIsReportedOff) {
  if (gpu::Device::shared()) GTEST_SKIP() << "a graphics device opens here";
  auto s = make();
  Query q{{"blacks", "1"}};
  ASSERT_EQ(get(*s, "/v1/enhanced/i_a/init.mp4", q).status, 200);
  // The run goes on without the filter, and the status says that it is off and why.
  auto seg = get(*s, "/v1/enhanced/i_a/seg/0.m4s", q);
  EXPECT_EQ(seg.status, 200) << seg.body;
  auto j = status(*s);
  EXPECT_FALSE(j["blacks"]);
  EXPECT_EQ(j["black_floor"], -1);
  const std::string why = j["why"];
  EXPECT_TRUE(why.ends_with("; no deepen blacks: No Metal device.")) << why;
}

}  // namespace
}  // namespace sheenvale
