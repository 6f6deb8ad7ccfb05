#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "hdr/agcm_reference.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "nets/net_files.hpp"
#include "shaders/test_shaders.hpp"
#include "sheenvale/api/service.hpp"
#include "sheenvale/http/http_client.hpp"
#include "sheenvale/http/http_server.hpp"
#include "sheenvale/run/pipeline.hpp"
#include "sheenvale/title/stream_info.hpp"
#include "support/companion.hpp"
#include "support/files.hpp"
#include "support/stream_run.hpp"

namespace sheenvale {
namespace {

using namespace std::chrono_literals;
using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::TempDir;

// A 1 s title served by a fake companion, upscaled by a test hook shader and lifted to HDR
// with a generated "lutg" model in the shader folder.
class HdrStream : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::allow_cpu_device();
    // The process log is opened at its first line: each test runs in a process of its own.
    setenv("VORELAN_ENHANCE_LOG", (dir_ / "enhancer.log").c_str(), 1);
    testing::write_shader(dir_ / "shaders", "ravu-lite-ar-r3", testing::kNearestJson,
                          testing::kNearestComp);
    testing::write_model(dir_ / "shaders" / "lutg", "lutg", testing::generated_model(false));
    setenv("VORELAN_SHADER_DIR", (dir_ / "shaders").c_str(), 1);
    // The user's own choice of network must not reach the test.
    setenv("VORELAN_HDR_MODEL", "lutg", 1);
    make_fixture({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=24:duration=1", "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", (dir_ / "a.mp4").string()});
    testing::serve_title(companion_, dir_ / "a.mp4", 1);
  }
  // The worker's own service over the fake companion. The first picture waits for the shaders
  // and the bank of tables to be made on a CPU device; on a loaded two-core machine that takes
  // longer than a player's usual wait.
  std::unique_ptr<Service> make_service(std::optional<double> seg_sec = std::nullopt) {
    ServiceOptions options;
    options.companion = companion_.base();
    options.upscaler = "";
    if (seg_sec) options.seg_sec = *seg_sec;
    ServiceParts parts;
    parts.costs_file = dir_ / "frame-costs.tsv";
    auto service = std::make_unique<Service>(options, parts);
    service->init_wait = 90s;
    service->wait = 90s;
    return service;
  }
  void TearDown() override {
    unsetenv("VORELAN_SHADER_DIR");
    unsetenv("VORELAN_HDR_MODEL");
  }

  std::filesystem::path make_stream(bool hdr, const std::string& network) {
    auto loaded = testing::load_title(companion_);
    if (!loaded) return {};
    StreamInfo info = *loaded;
    info.ladder = {Rung{0, false, false, "ravu-lite", 1, false}};
    info.rung = 0;
    info.upscaler = "ravu-lite";
    info.out_width = 320;
    info.out_height = 192;
    info.hdr = hdr;
    info.hdr_network = network;
    RunKey key{"i_t", false, "ravu-lite"};
    key.hdr = hdr;
    key.peak = 1000;
    Pipeline pipeline(PipelineOptions{1, 3, 0, "ultrafast"});
    auto file = testing::write_stream(pipeline, key, info,
                                      dir_ / (std::string(hdr ? "hdr" : "sdr") + ".mp4"), 120s);
    if (!file.empty()) {
      EXPECT_EQ(pipeline.status().run_error, "");
    }
    return file;
  }
  // The mean luma of every frame, 10-bit codes.
  std::vector<double> luma_means(const std::filesystem::path& file) {
    auto stats = run_tool({"ffprobe", "-v", "error", "-f", "lavfi", "-i",
                           "movie=" + file.string() + ",signalstats", "-show_entries",
                           "frame_tags=lavfi.signalstats.YAVG", "-of", "json"});
    EXPECT_EQ(stats.exit_code, 0) << stats.err;
    std::vector<double> out;
    const auto frames = nlohmann::json::parse(stats.out)["frames"];
    for (const auto& f : frames) {
      out.push_back(std::stod(f["tags"]["lavfi.signalstats.YAVG"].get<std::string>()));
    }
    return out;
  }
  TempDir dir_;
  testing::Companion companion_;
};

TEST_F(HdrStream, AnAutomaticHdrStreamPlaysAsHdr10) {
  auto file = make_stream(true, "lutg");
  ASSERT_FALSE(file.empty());
  auto probe = run_tool(
      {"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", file.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  auto s = nlohmann::json::parse(probe.out)["streams"][0];
  EXPECT_EQ(s["codec_name"], "hevc");
  EXPECT_EQ(s["profile"], "Main 10");
  EXPECT_EQ(s["width"], 320);
  EXPECT_EQ(s["height"], 192);
  EXPECT_EQ(s["color_primaries"], "bt2020");
  EXPECT_EQ(s["color_transfer"], "smpte2084");
  EXPECT_EQ(s["nb_read_frames"], "24");
  std::vector<std::string> side;
  for (const auto& d : s["side_data_list"]) side.push_back(d["side_data_type"]);
  EXPECT_NE(std::find(side.begin(), side.end(), "Mastering display metadata"), side.end())
      << probe.out;
  EXPECT_NE(std::find(side.begin(), side.end(), "Content light level metadata"), side.end())
      << probe.out;
  auto decode = run_tool({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
  EXPECT_EQ(decode.err, "");
  const std::string log = testing::read_file(dir_ / "enhancer.log");
  // A small source upscaled is graded after the upscaler, at the output size.
  EXPECT_NE(log.find(" service: Vorelan Auto HDR, the bank of tables, 320x192 ready (peak 1000 "
                     "nits, after the upscaler at 320x192)"),
            std::string::npos)
      << log;
  // Every picture went through the stage: SDR white lands near 203 nits, so the HDR
  // pictures are darker in code values than the SDR stream of the same title.
  auto sdr = make_stream(false, "");
  ASSERT_FALSE(sdr.empty());
  const auto lifted = luma_means(file), plain = luma_means(sdr);
  ASSERT_EQ(lifted.size(), 24u);
  ASSERT_EQ(plain.size(), 24u);
  for (std::size_t i = 0; i < lifted.size(); ++i) EXPECT_LT(lifted[i], plain[i] - 20) << i;
}

// A TV app's "hdr=1" through the worker's own service: the plan picks the folder's network.
TEST_F(HdrStream, AnHdrRequestThroughTheServicePlaysAsHdr10) {
  auto service = make_service();
  auto get = [&](const std::string& path) {
    return service->handle(
        HTTPRequest{"GET", "/v1/enhanced/i_t/" + path, {{"hdr", "1"}}, "127.0.0.1:1"});
  };
  auto list = get("index.m3u8");
  ASSERT_EQ(list.status, 200) << list.body;
  auto init = get("init.mp4");
  ASSERT_EQ(init.status, 200) << init.body;
  std::string stream = init.body;
  for (int n = 0;; ++n) {
    auto seg = get("seg/" + std::to_string(n) + ".m4s");
    if (seg.status == 404) break;
    ASSERT_EQ(seg.status, 200) << n << " " << seg.body;
    stream += seg.body;
  }
  auto file = dir_ / "service.mp4";
  std::ofstream(file, std::ios::binary) << stream;
  auto probe = run_tool(
      {"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", file.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  auto s = nlohmann::json::parse(probe.out)["streams"][0];
  EXPECT_EQ(s["profile"], "Main 10");
  EXPECT_EQ(s["color_primaries"], "bt2020");
  EXPECT_EQ(s["color_transfer"], "smpte2084");
  EXPECT_EQ(s["nb_read_frames"], "24");
  auto status = nlohmann::json::parse(
      service->handle(HTTPRequest{"GET", "/v1/enhanced/status", {}, "127.0.0.1:1"}).body);
  EXPECT_NE(status["why"].get<std::string>().find(
                "; HDR10 by Vorelan Auto HDR, the bank of tables (peak "),
            std::string::npos)
      << status["why"];
  EXPECT_EQ(status["hdr_used"], true);
  EXPECT_EQ(status["hdr_lift"], "Vorelan Auto HDR (light network)");
  EXPECT_EQ(status["hdr_network"], "lutg") << status.dump();
}

// The picture controls through the worker's HTTP API on loopback: a playlist with other
// controls and a look posted while the title plays change the segments made after the one
// the player shows, and the plan's account names the controls in force.
TEST_F(HdrStream, ContrastStrengthAndTheLiveLookChangeTheNextSegments) {
  // Corrections large enough to lift whites well above reference white, where the strength
  // acts.
  testing::write_model(dir_ / "shaders" / "lutg", "lutg", testing::generated_model(false, 7, 0.5f));
  make_fixture({"-y", "-f", "lavfi", "-i", "testsrc2=size=160x96:rate=24:duration=1", "-c:v",
                "libx264", "-pix_fmt", "yuv420p", (dir_ / "a.mp4").string()});
  testing::serve_title(companion_, dir_ / "a.mp4", 1);
  // Two segments of half a second.
  auto service = make_service(0.5);
  HTTPServer server;
  ASSERT_TRUE(
      server.start("127.0.0.1", 0, [&](const HTTPRequest& r) { return service->handle(r); }));
  const std::string base =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/enhanced/i_t/";
  auto get = [&](const std::string& path) {
    auto got = http_get(base + path, 120);
    EXPECT_TRUE(got) << path;
    EXPECT_EQ(got ? got->second : 0, 200) << path << " " << (got ? got->first : "");
    return got ? got->first : std::string();
  };
  std::string init;
  int made = 0;
  // A segment as a file of its own, and its mean luma over all its frames.
  auto mean_luma = [&](const std::string& segment) {
    auto file = dir_ / ("seg" + std::to_string(made++) + ".mp4");
    std::ofstream(file, std::ios::binary) << init << segment;
    auto means = luma_means(file);
    EXPECT_EQ(means.size(), 12u);
    double sum = 0;
    for (double m : means) sum += m;
    return means.empty() ? 0 : sum / static_cast<double>(means.size());
  };
  auto why = [&] {
    auto got =
        http_get("http://127.0.0.1:" + std::to_string(server.port()) + "/v1/enhanced/status", 10);
    return got ? nlohmann::json::parse(got->first)["why"].get<std::string>() : std::string();
  };

  get("index.m3u8?hdr=1");
  init = get("init.mp4?hdr=1");
  ASSERT_FALSE(init.empty());
  const double plain = mean_luma(get("seg/0.m4s?hdr=1"));
  const std::string a1 = get("seg/1.m4s?hdr=1");
  EXPECT_NE(why().find("(peak 406 nits, strength 100, contrast 100)"), std::string::npos) << why();

  // More contrast, the same stream: the player was at segment 1, which keeps its look; the
  // segment it goes back to is made again with the new controls.
  get("index.m3u8?hdr=1&con=170");
  EXPECT_EQ(get("seg/1.m4s?hdr=1&con=170"), a1);
  const double contrasted = mean_luma(get("seg/0.m4s?hdr=1&con=170"));
  EXPECT_GT(std::abs(contrasted - plain), 3) << plain << " " << contrasted;
  EXPECT_NE(why().find("(peak 406 nits, strength 100, contrast 170)"), std::string::npos) << why();

  // A look posted while the title plays on at segment 1: the strength changes, the contrast
  // in force stays.
  get("seg/1.m4s?hdr=1&con=170");
  auto posted = run_tool({"curl", "-s", "-X", "POST", base + "look?str=0"});
  ASSERT_EQ(posted.exit_code, 0) << posted.err;
  EXPECT_EQ(posted.out, "ok\n");
  EXPECT_NE(why().find("(peak 406 nits, strength 0, contrast 170)"), std::string::npos) << why();
  const double weaker = mean_luma(get("seg/0.m4s?hdr=1&con=170"));
  EXPECT_LT(weaker, contrasted - 3) << "strength 100: " << contrasted << ", 0: " << weaker;

  // Back to the first controls: the pictures are the first ones again.
  get("seg/1.m4s?hdr=1");
  get("index.m3u8?hdr=1");
  EXPECT_NEAR(mean_luma(get("seg/0.m4s?hdr=1")), plain, 0.5);
}

// The stage reads a BT.601 source with BT.601's matrix: the same pictures flagged BT.601
// come out in other HDR colours, while the plain stream of both is the same.
TEST_F(HdrStream, ABt601SourceIsReadWithItsOwnMatrix) {
  auto mean = [&](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  std::map<std::string, std::pair<double, double>> seen;  // matrix: HDR and SDR mean luma
  for (const char* matrix : {"bt709", "smpte170m"}) {
    make_fixture({"-y", "-f", "lavfi", "-i", "testsrc2=size=160x96:rate=24:duration=1", "-c:v",
                  "libx264", "-pix_fmt", "yuv420p", "-colorspace", matrix, "-color_primaries",
                  matrix, "-color_trc", matrix, (dir_ / "a.mp4").string()});
    testing::serve_title(companion_, dir_ / "a.mp4", 1);
    auto hdr = make_stream(true, "lutg");
    auto sdr = make_stream(false, "");
    ASSERT_FALSE(hdr.empty());
    ASSERT_FALSE(sdr.empty());
    seen[matrix] = {mean(luma_means(hdr)), mean(luma_means(sdr))};
  }
  EXPECT_DOUBLE_EQ(seen["bt709"].second, seen["smpte170m"].second);
  EXPECT_GT(std::abs(seen["bt709"].first - seen["smpte170m"].first), 1)
      << seen["bt709"].first << " " << seen["smpte170m"].first;
}

TEST_F(HdrStream, AModelThatDoesNotLoadLeavesTheStreamSdr) {
  testing::write_bytes(dir_ / "shaders" / "lutg" / "agcm.json", "{\"format\": \"other\"}");
  auto file = make_stream(true, "lutg");
  ASSERT_FALSE(file.empty());
  auto probe = run_tool({"ffprobe", "-v", "error", "-show_streams", "-of", "json", file.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  auto s = nlohmann::json::parse(probe.out)["streams"][0];
  EXPECT_NE(s.value("color_transfer", ""), "smpte2084");
  const std::string log = testing::read_file(dir_ / "enhancer.log");
  EXPECT_NE(log.find("did not load (agcm.json is not vorelan-agcm-1.); no HDR"), std::string::npos)
      << log;

  // The worker's status says so too: no HDR in use, and why.
  auto service = make_service();
  auto init = service->handle(
      HTTPRequest{"GET", "/v1/enhanced/i_t/init.mp4", {{"hdr", "1"}}, "127.0.0.1:1"});
  ASSERT_EQ(init.status, 200) << init.body;
  auto status = nlohmann::json::parse(
      service->handle(HTTPRequest{"GET", "/v1/enhanced/status", {}, "127.0.0.1:1"}).body);
  EXPECT_EQ(status["hdr_used"], false);
  EXPECT_EQ(status["hdr_network"], nullptr);
  const std::string why = status["why"];
  EXPECT_NE(why.find("; no HDR: Vorelan Auto HDR's network did not load (agcm.json is not "
                     "vorelan-agcm-1.)"),
            std::string::npos)
      << why;
}

}  // namespace
}  // namespace sheenvale
