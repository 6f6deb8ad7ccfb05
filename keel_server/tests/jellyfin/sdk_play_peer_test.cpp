// Playing through the real @jellyfin/sdk: playback information for a folder title and for a
// linked Plex title, the stream address it gives fetched with a range by curl and decoded to the
// end by ffprobe, then the SDK's start, progress and stop reports, whose positions the /v1
// progress list and the fake Plex's timeline see.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jellyfin/browse_rig.hpp"
#include "jellyfin/sdk_runner.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/platform/gpu.hpp"
#include "keel/server/platform/screens.hpp"
#include "support/curl_fetch.hpp"

namespace keel::server::jellyfin {
namespace {

using testing::BrowseRig;
using Json = nlohmann::json;

constexpr double kTicks = 10'000'000;

class SdkPlay : public ::testing::Test {
 protected:
  std::string address() const { return "http://127.0.0.1:" + std::to_string(rig_.server.port); }
  std::string url(const std::string& path) const {
    return address() + path + (path.find('?') == std::string::npos ? "?" : "&") +
           "api_key=" + token_;
  }

  // A clip of 64x36 pictures at 5 a second with a sine tone, made by ffmpeg.
  static void make_clip(const std::filesystem::path& out, int seconds) {
    const std::string d = std::to_string(seconds);
    const auto made = core::testing::run_ffmpeg(
        {"-f",   "lavfi",   "-i",        "testsrc=size=64x36:rate=5:duration=" + d,
         "-f",   "lavfi",   "-i",        "sine=frequency=440:duration=" + d,
         "-c:v", "libx264", "-preset",   "ultrafast",
         "-g",   "10",      "-pix_fmt",  "yuv420p",
         "-c:a", "aac",     "-shortest", out.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  // Signs in as Anna and asks for the playback information of `id`: its one media source.
  Json play(const std::string& id) {
    const auto run = testing::run_sdk_script(
        KEEL_SDK_PLAY_SCRIPT, {address(), "play", "Anna", "", Json::array({id}).dump()});
    if (run.is_null()) return {};
    token_ = run["token"];
    const auto& item = run["items"][id];
    EXPECT_EQ(item["playSessionId"].get<std::string>().size(), 32u);
    EXPECT_EQ(item["sources"].size(), 1u);
    session_ = item["playSessionId"];
    return item["sources"][0];
  }

  void report(const std::string& id, const std::vector<std::pair<std::string, double>>& events) {
    Json reports = Json::array();
    for (const auto& [event, sec] : events) {
      reports.push_back({{"event", event},
                         {"itemId", id},
                         {"positionTicks", static_cast<long long>(sec * kTicks)},
                         {"playSessionId", session_}});
    }
    const auto run = testing::run_sdk_script(KEEL_SDK_PLAY_SCRIPT,
                                             {address(), "report", token_, reports.dump()});
    EXPECT_EQ(run.value("sent", 0), static_cast<int>(events.size())) << run.dump();
  }

  // Frames of the first video stream, decoded to the end.
  int decoded_frames(const std::string& path) {
    core::testing::ToolOptions options;
    options.time_limit = std::chrono::seconds(120);
    const auto probe = core::testing::run_tool(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames", "-of", "csv=p=0", url(path)},
        options);
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    return probe.exit_code == 0 ? std::stoi(probe.out) : -1;
  }

  server::testing::Fetched fetch(const std::string& path, const std::vector<std::string>& args) {
    return server::testing::curl_fetch(rig_.dir.path(), url(path), args);
  }

  // What GET /v1/progress says of a folder title.
  Json v1_position(const std::string& key) {
    const auto listed = fetch("/v1/progress", {});
    EXPECT_EQ(listed.status, 200) << listed.body;
    const auto all = Json::parse(listed.body, nullptr, false);
    if (!all.is_object() || !all["items"].contains(key)) return {};
    return all["items"][key];
  }

  std::vector<std::string> plex_part_ranges() const {
    std::vector<std::string> out;
    for (const auto& r : rig_.pms.requests()) {
      if (r.target == testing::kPlexPartKey) out.push_back(r.header("range").value_or("-"));
    }
    return out;
  }

  BrowseRig rig_;
  std::string token_;
  std::string session_;
};

TEST_F(SdkPlay, FolderTitlePlaysToTheEndAndItsReportsMoveTheV1Position) {
  const auto clip = std::filesystem::canonical(rig_.dir.path()) / "videos" / "Night Train.mkv";
  // Long enough to be listed on TVs: shorter clips are hidden there.
  make_clip(clip, 160);
  rig_.add_clip(clip, 160);
  const auto title = rig_.title("Night Train");
  ASSERT_TRUE(title);
  const std::string id = rig_.folder_id("Night Train");

  const auto source = play(id);
  ASSERT_TRUE(source.is_object()) << source.dump();
  EXPECT_EQ(source["SupportsDirectPlay"], true) << source.dump();
  const std::string path = source.value("Path", "");
  EXPECT_EQ(path, "/Videos/" + id + "/stream.mkv");

  const std::string bytes = server::testing::slurp(clip);
  auto part = fetch(path, {"-L", "-H", "Range: bytes=100-1123"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["content-range"], "bytes 100-1123/" + std::to_string(bytes.size()));
  EXPECT_EQ(part.body, bytes.substr(100, 1024));
  EXPECT_EQ(decoded_frames(path), 800) << "160 seconds at 5 pictures a second";

  // The start report stores nothing; progress past 5 seconds does. The title's last 30 seconds
  // count as its end.
  report(id, {{"start", 0}, {"progress", 60}});
  const auto during = v1_position(title->id.text());
  ASSERT_TRUE(during.is_object()) << "no position after the progress report";
  EXPECT_DOUBLE_EQ(during.value("position_sec", -1.0), 60.0);
  EXPECT_EQ(during.value("finished", true), false);
  // The reports found the screen the playback information recorded: one per device, named as
  // the library sent it (percent-encoded).
  const auto screens = rig_.server.state->screens->snapshot({}, rig_.clock->now_ms());
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].id, "peer-tv-1");
  EXPECT_EQ(screens[0].name, "Living Room TV");
  EXPECT_EQ(screens[0].state, platform::ScreenState::Playing);

  report(id, {{"stopped", 150}});
  const auto after = v1_position(title->id.text());
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after.value("finished", false), true) << after.dump();
}

TEST_F(SdkPlay, LinkedPlexTitlePlaysThroughTheServerAndItsReportsReachPlex) {
  // MP4 with its index at the end: ffprobe must ask for ranges to read it.
  const auto film = std::filesystem::canonical(rig_.dir.path()) / "plex-film.mp4";
  make_clip(film, 10);
  const std::string bytes = server::testing::slurp(film);
  rig_.serve_plex_part(bytes);
  const std::string id = dto::item_id("101");

  const auto source = play(id);
  ASSERT_TRUE(source.is_object()) << source.dump();
  EXPECT_EQ(source["SupportsDirectPlay"], true) << source.dump();
  const std::string path = source.value("Path", "");
  EXPECT_EQ(path, "/Videos/" + id + "/stream.mkv");

  auto part = fetch(path, {"-H", "Range: bytes=100-199"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["accept-ranges"], "bytes");
  EXPECT_EQ(part.headers["content-range"], "bytes 100-199/" + std::to_string(bytes.size()));
  EXPECT_EQ(part.body, bytes.substr(100, 100));
  EXPECT_EQ(plex_part_ranges(), std::vector<std::string>{"bytes=100-199"});

  EXPECT_EQ(decoded_frames(path), 50) << "10 seconds at 5 pictures a second";
  const auto ranges = plex_part_ranges();
  EXPECT_GT(ranges.size(), 2u) << "ffprobe's reads reach Plex as ranges";
  EXPECT_NE(std::find_if(ranges.begin() + 1, ranges.end(),
                         [](const std::string& r) {
                           return r.starts_with("bytes=") && !r.starts_with("bytes=0-");
                         }),
            ranges.end());

  report(id, {{"start", 0}, {"progress", 6}, {"stopped", 9.5}});
  std::vector<std::string> timeline;
  for (const auto& t : rig_.plex_targets()) {
    if (t.starts_with("/:/timeline?")) timeline.push_back(t);
  }
  const std::string base = "/:/timeline?ratingKey=101&key=%2Flibrary%2Fmetadata%2F101&state=";
  EXPECT_EQ(timeline, (std::vector<std::string>{base + "playing&time=0&duration=5400000",
                                                base + "playing&time=6000&duration=5400000",
                                                base + "stopped&time=9500&duration=5400000"}));
}

}  // namespace
}  // namespace keel::server::jellyfin
