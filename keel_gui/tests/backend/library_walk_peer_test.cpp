// A small library played as a headset plays it, through the whole program as a user runs it:
// the headless program over a temporary home (folder watching, ffprobe, the job system, the
// server) with the Sheenvale worker where this build puts it. For every title POST /v1/play;
// where the answer is a stream, the master playlist is read first, as a player reads it, and
// ffprobe's picture must be what it says; every answer decodes to its end; a late-starting
// MKV keeps its pictures frame for frame; subtitle cues keep their distance to the pictures.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifdef KEEL_HEADLESS
#include "backend/headless_support.hpp"
#endif
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/json.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"

namespace keel::gui {
namespace {

#ifndef KEEL_HEADLESS
TEST(LibraryWalk, NeedsTheProgramAndItsWorker) {
  GTEST_SKIP() << "this build has no worker program";
}
#else

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::eventually;
using core::testing::make_fixture;
using core::testing::run_tool;
using core::testing::slurp;
using Json = core::json::Value;

core::testing::ToolResult tool(const std::vector<std::string>& args,
                               std::chrono::seconds limit = 300s) {
  core::testing::ToolOptions options;
  options.time_limit = limit;
  return run_tool(args, options);
}

core::testing::ToolResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> a{"curl", "-s", "--max-time", "120"};
  a.insert(a.end(), args.begin(), args.end());
  return tool(a);
}

// "hh:mm:ss.mmm" (or "mm:ss.mmm") in seconds.
double clock_seconds(std::string_view text) {
  double value = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto colon = text.find(':', at);
    value = value * 60 + std::stod(std::string(text.substr(at, colon - at)));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return value;
}

// The attributes of an HLS tag line after its colon; quoted values keep their commas.
std::map<std::string, std::string> attributes(std::string_view line) {
  std::map<std::string, std::string> out;
  line.remove_prefix(line.find(':') + 1);
  while (!line.empty()) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) break;
    const std::string key(line.substr(0, eq));
    line.remove_prefix(eq + 1);
    std::string value;
    if (!line.empty() && line.front() == '"') {
      const auto close = line.find('"', 1);
      value = std::string(line.substr(1, close - 1));
      line.remove_prefix(std::min(line.size(), close + 1));
    } else {
      value = std::string(line.substr(0, line.find(',')));
      line.remove_prefix(value.size());
    }
    out[key] = value;
    if (!line.empty() && line.front() == ',') line.remove_prefix(1);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// `uri` taken relative to the playlist at `base` (an absolute address).
std::string resolve(const std::string& base, const std::string& uri) {
  if (uri.rfind("http", 0) == 0) return uri;
  const std::string dir = base.substr(0, base.rfind('/', base.find('?')) + 1);
  return dir + uri;
}

// The first picture's time of a file or address, as ffprobe reads it.
double first_picture_time(const std::string& input) {
  const auto r = tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "frame=pts_time", "-read_intervals", "%+#1", "-of", "csv=p=0", input});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0 ? std::stod(r.out) : -1;
}

// ffprobe's view of the first video stream of `input`.
Json video_stream(const std::string& input, bool count = false) {
  std::vector<std::string> a{"ffprobe", "-v", "error", "-select_streams", "v:0"};
  if (count) a.push_back("-count_frames");
  a.insert(a.end(), {"-show_entries",
                     "stream=codec_name,profile,width,height,r_frame_rate,color_transfer,"
                     "nb_read_frames",
                     "-of", "json", input});
  const auto r = tool(a);
  EXPECT_EQ(r.exit_code, 0) << input << "\n" << r.err;
  auto doc = Json::parse(r.out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("streams") || doc["streams"].empty()) return Json{};
  return doc["streams"][0];
}

double rate_of(const std::string& fraction) {
  const auto slash = fraction.find('/');
  if (slash == std::string::npos) return std::stod(fraction);
  return std::stod(fraction.substr(0, slash)) / std::stod(fraction.substr(slash + 1));
}

// Where a WebVTT segment puts its first cue on the stream's media time line, and the cue's
// own start: its time less LOCAL plus MPEGTS.
std::optional<double> first_cue_on_media_time(const std::string& vtt) {
  const std::string map = "X-TIMESTAMP-MAP=";
  const auto at = vtt.find(map);
  const auto arrow = vtt.find(" --> ");
  if (arrow == std::string::npos) return std::nullopt;
  double mpegts = 0;
  double local = 0;
  if (at != std::string::npos) {
    // "MPEGTS:<90 kHz ticks>,LOCAL:<cue time>", in either order.
    const std::string line = vtt.substr(at + map.size(), vtt.find('\n', at) - at - map.size());
    const auto value = [&](std::string_view key) {
      const auto k = line.find(key);
      if (k == std::string::npos) return std::string("0");
      const std::string rest = line.substr(k + key.size());
      return rest.substr(0, rest.find(','));
    };
    mpegts = std::stod(value("MPEGTS:"));
    local = clock_seconds(value("LOCAL:"));
  }
  const auto cue_line = vtt.rfind('\n', arrow) + 1;
  return clock_seconds(vtt.substr(cue_line, arrow - cue_line)) - local + mpegts / 90000;
}

struct Title {
  std::string name;  // the title the library lists
  std::string file;  // in the media folder
  bool late = false;
  bool subtitled = false;
};

class LibraryWalk : public ::testing::Test {
 protected:
  // An H.264 clip of the lavfi `picture` with `sounds` AAC tracks (tones of their own), its
  // index first when `faststart`.
  static void clip(const std::string& out, const std::string& picture, int sounds, bool faststart) {
    const std::string seconds = picture.substr(picture.rfind('=') + 1);
    std::vector<std::string> a{"-f", "lavfi", "-i", picture};
    for (int i = 0; i < sounds; ++i) {
      a.insert(a.end(), {"-f", "lavfi", "-i",
                         "sine=f=" + std::to_string(440 + 220 * i) + ":duration=" + seconds});
    }
    for (int i = 0; i <= sounds; ++i) a.insert(a.end(), {"-map", std::to_string(i)});
    a.insert(a.end(),
             {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    if (faststart) a.insert(a.end(), {"-movflags", "+faststart"});
    a.push_back(out);
    make_fixture(a);
  }

  static void SetUpTestSuite() {
    home_ = new core::testing::TempDir("keel-walk-");
    const fs::path media = *home_ / "media";
    fs::create_directories(media);
    const auto m = [&](const std::string& f) { return (media / f).string(); };
    // 1080p H.264 with two sound tracks and a subtitle file beside it (one second).
    clip(m("Harbour Lights.mp4"), "testsrc2=size=1920x1080:rate=24:duration=1", 2, true);
    std::ofstream(media / "Harbour Lights.srt") << "1\n00:00:00,500 --> 00:00:00,900\nHarbour\n\n";
    // Side-by-side 3D and 180-degree VR, small.
    clip(m("Canyon Flight 3D HSBS.mp4"), "testsrc2=size=1280x360:rate=24:duration=2", 1, true);
    clip(m("Reef Dive VR180.mp4"), "testsrc2=size=1440x720:rate=24:duration=2", 1, true);
    // HEVC Main 10 with HDR10 colour.
    make_fixture({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=24:duration=2", "-c:v",
                  "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-x265-params",
                  "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc",
                  "-tag:v", "hvc1", m("Aurora HDR.mp4")});
    // An MP4 whose index comes after its media (ffmpeg's own order without faststart).
    clip(m("Late Index.mp4"), "testsrc2=size=640x360:rate=24:duration=2", 1, false);
    // An MKV whose picture starts 21 ms after its sound, with a text subtitle inside.
    // A smooth picture that moves a sixth of its wave a frame: a picture one frame off is far
    // from its neighbour, and the worker's encoding stays close to its source.
    core::testing::make_late_video_fixture(
        *home_ / "late.mkv",
        "color=c=gray:s=320x180:r=24:d=3,geq=lum='128+90*sin(2*PI*(X/80+N/6))':cb=128:cr=128", 3,
        0.021);
    std::ofstream(*home_ / "late.srt") << "1\n00:00:00,500 --> 00:00:01,500\nLate\n\n";
    make_fixture({"-i", (*home_ / "late.mkv").string(), "-i", (*home_ / "late.srt").string(),
                  "-map", "0", "-map", "1", "-c", "copy", "-copyts", m("Night Train.mkv")});

    port_ = core::testing::free_port();
    ASSERT_TRUE(gui::testing::save(*home_, gui::testing::quick_library(port_, media)));
    auto started = gui::testing::start_headless(*home_, "stderr.log");
    ASSERT_TRUE(started) << started.error().text();
    program_ = new jobs::process::LiveChild(std::move(*started));
  }

  static void TearDownTestSuite() {
    if (program_ != nullptr) {
      gui::testing::terminate(*program_, 20s);
      delete program_;
      program_ = nullptr;
    }
    delete home_;
    home_ = nullptr;
  }

  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  static std::string log() {
    return slurp(core::AppPaths::below_home(home_->path()).logs_dir / "server.log");
  }

  // The library's items by title once every one of `titles` is ready.
  static std::map<std::string, Json> ready_items(const std::vector<Title>& titles) {
    std::map<std::string, Json> by_title;
    const bool ready = eventually(
        [&] {
          by_title.clear();
          auto doc = Json::parse(curl({url("/v1/library")}).out, nullptr, false);
          if (doc.is_discarded() || !doc.is_object() || !doc["items"].is_array()) return false;
          for (const auto& item : doc["items"]) {
            if (item.value("state", "") == "ready") by_title[item.value("title", "")] = item;
          }
          for (const auto& t : titles) {
            if (!by_title.count(t.name)) return false;
          }
          return true;
        },
        240s);
    EXPECT_TRUE(ready) << curl({url("/v1/library")}).out << slurp(*home_ / "stderr.log");
    return by_title;
  }

  static inline core::testing::TempDir* home_ = nullptr;
  static inline jobs::process::LiveChild* program_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(LibraryWalk, EveryTitlePlaysAsItsAnswerAndMasterPlaylistSay) {
  const std::vector<Title> titles{
      {"Harbour Lights", "Harbour Lights.mp4", false, true},
      {"Canyon Flight 3D HSBS", "Canyon Flight 3D HSBS.mp4"},
      {"Reef Dive VR180", "Reef Dive VR180.mp4"},
      {"Aurora HDR", "Aurora HDR.mp4"},
      {"Late Index", "Late Index.mp4"},
      {"Night Train", "Night Train.mkv", true, true},
  };
  const auto items = ready_items(titles);
  ASSERT_EQ(items.size(), titles.size()) << log();
  const fs::path media = *home_ / "media";
  int n = 0;
  for (const auto& t : titles) {
    SCOPED_TRACE(t.name);
    const Json& item = items.at(t.name);
    const std::string id = item["id"].get<std::string>();
    const std::string source = (media / t.file).string();
    const Json src = video_stream(source, true);

    // As a headset asks.
    const auto body = *home_ / ("play" + std::to_string(n++) + ".json");
    std::ofstream(body) << R"({"item":")" << id
                        << R"(","device":{"id":"walk","name":"Headset","class":"immersive"}})";
    const auto played = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                              "@" + body.string(), url("/v1/play")});
    auto answer = Json::parse(played.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << played.out;
    const std::string delivery = answer.value("delivery", "");
    ASSERT_TRUE(answer["url"].is_string()) << played.out;
    const std::string address = url(answer["url"].get<std::string>());

    if (delivery != "enhanced") {
      // The file itself (or its remux): it decodes to its end, every picture there.
      EXPECT_EQ(delivery, "direct") << played.out;
      const Json direct = video_stream(address, true);
      EXPECT_EQ(direct["nb_read_frames"], src["nb_read_frames"]) << direct.dump();
      EXPECT_EQ(direct["codec_name"], src["codec_name"]);
      continue;
    }

    // The master playlist first, as a player opens it.
    const auto at = address.find("/index.m3u8");
    ASSERT_NE(at, std::string::npos) << address;
    const std::string master_url = address.substr(0, at) + "/master.m3u8" + address.substr(at + 11);
    const auto master = curl({master_url});
    ASSERT_EQ(master.exit_code, 0);
    std::map<std::string, std::string> variant;
    std::string variant_uri;
    std::string subtitle_uri;
    const auto lines = lines_of(master.out);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("#EXT-X-STREAM-INF:", 0) == 0 && variant.empty()) {
        variant = attributes(lines[i]);
        if (i + 1 < lines.size()) variant_uri = resolve(master_url, lines[i + 1]);
      }
      if (lines[i].rfind("#EXT-X-MEDIA:TYPE=SUBTITLES", 0) == 0 && subtitle_uri.empty()) {
        subtitle_uri = resolve(master_url, attributes(lines[i])["URI"]);
      }
    }
    ASSERT_FALSE(variant.empty()) << master.out;

    // ffprobe's picture is the one the master names.
    const Json got = video_stream(master_url, true);
    ASSERT_TRUE(got.is_object()) << master.out;
    const std::string size =
        std::to_string(got.value("width", 0)) + "x" + std::to_string(got.value("height", 0));
    EXPECT_EQ(variant["RESOLUTION"], size) << master.out;
    ASSERT_TRUE(variant.count("FRAME-RATE")) << master.out;
    EXPECT_NEAR(std::stod(variant["FRAME-RATE"]), rate_of(got.value("r_frame_rate", "0")), 0.01)
        << master.out << got.dump();
    const std::string codecs = variant["CODECS"];
    if (got["codec_name"] == "hevc") {
      EXPECT_EQ(codecs.rfind(got["profile"] == "Main 10" ? "hvc1.2." : "hvc1.1.", 0), 0u)
          << codecs << " " << got.dump();
    } else {
      EXPECT_EQ(codecs.rfind("avc1", 0), 0u) << codecs << " " << got.dump();
    }
    const bool pq = got.value("color_transfer", "") == "smpte2084";
    EXPECT_EQ(variant["VIDEO-RANGE"], pq ? "PQ" : "SDR") << master.out << got.dump();

    // It decodes to its end without a word from the decoder, every picture there.
    const auto decoded =
        tool({"ffmpeg", "-v", "error", "-i", master_url, "-map", "0:v:0", "-f", "null", "-"});
    EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_EQ(decoded.err, "");
    EXPECT_EQ(got["nb_read_frames"], src["nb_read_frames"]) << got.dump();

    // The stream's own first picture, from its initialisation and first media segment.
    std::string init_uri;
    std::string first_segment;
    for (const auto& line : lines_of(curl({variant_uri}).out)) {
      if (line.rfind("#EXT-X-MAP:", 0) == 0)
        init_uri = resolve(variant_uri, attributes(line)["URI"]);
      if (!line.empty() && line[0] != '#' && first_segment.empty()) {
        first_segment = resolve(variant_uri, line);
      }
    }
    ASSERT_FALSE(init_uri.empty() || first_segment.empty()) << variant_uri;
    const fs::path head = *home_ / ("head" + std::to_string(n) + ".mp4");
    std::ofstream(head, std::ios::binary) << curl({init_uri}).out << curl({first_segment}).out;
    const double stream_first = first_picture_time(head.string());

    if (t.late) {
      // Output picture n is source picture n.
      const std::string w = std::to_string(src.value("width", 0));
      const std::string h = std::to_string(src.value("height", 0));
      const fs::path stats = *home_ / "psnr.log";
      const auto compared =
          tool({"ffmpeg", "-v", "error", "-i", source, "-i", master_url, "-lavfi",
                "[0:v]setpts=N/TB,format=gray[a];[1:v]scale=" + w + ":" + h +
                    ",setpts=N/TB,format=gray[b];[a][b]psnr=stats_file=" + stats.string(),
                "-f", "null", "-"});
      ASSERT_EQ(compared.exit_code, 0) << compared.err;
      int frames = 0;
      double worst = 1000;
      for (const auto& line : lines_of(slurp(stats))) {
        const auto p = line.find("psnr_y:");
        if (p == std::string::npos) continue;
        const std::string v = line.substr(p + 7, line.find(' ', p) - p - 7);
        worst = std::min(worst, v == "inf" ? 1000.0 : std::stod(v));
        ++frames;
      }
      EXPECT_EQ(std::to_string(frames), src["nb_read_frames"].get<std::string>());
      EXPECT_GT(worst, 40) << slurp(stats);
    }

    if (t.subtitled) {
      // A cue keeps its distance to the first picture.
      ASSERT_FALSE(subtitle_uri.empty()) << master.out;
      std::string segment_uri;
      for (const auto& line : lines_of(curl({subtitle_uri}).out)) {
        if (!line.empty() && line[0] != '#') {
          segment_uri = resolve(subtitle_uri, line);
          break;
        }
      }
      ASSERT_FALSE(segment_uri.empty()) << subtitle_uri;
      const auto vtt = curl({segment_uri});
      const auto cue = first_cue_on_media_time(vtt.out);
      ASSERT_TRUE(cue) << vtt.out;
      const double source_cue = 0.5;  // both subtitle texts start at 0.5 s
      EXPECT_NEAR(*cue - stream_first, source_cue - first_picture_time(source), 0.002) << vtt.out;
    }
  }
}

#endif

}  // namespace
}  // namespace keel::gui
