#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "hdr/agcm_reference.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "nets/net_files.hpp"
#include "shaders/test_shaders.hpp"
#include "sheenvale/api/service.hpp"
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
  EXPECT_NE(log.find(" service: Vorelan Auto HDR's the bank of tables for 160x96 to 320x192"),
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
  ServiceOptions options;
  options.companion = companion_.base();
  options.upscaler = "";
  ServiceParts parts;
  parts.costs_file = dir_ / "frame-costs.tsv";
  Service service(options, parts);
  // The first picture waits for the shaders and the bank of tables to be made on a CPU
  // device; on a loaded two-core machine that takes longer than a player's usual wait.
  service.init_wait = 90s;
  service.wait = 90s;
  auto get = [&](const std::string& path) {
    return service.handle(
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
      service.handle(HTTPRequest{"GET", "/v1/enhanced/status", {}, "127.0.0.1:1"}).body);
  EXPECT_NE(status["why"].get<std::string>().find(
                "; HDR10 by Vorelan Auto HDR, the bank of tables (peak "),
            std::string::npos)
      << status["why"];
  EXPECT_EQ(status["hdr_used"], true);
  EXPECT_EQ(status["hdr_lift"], "Vorelan Auto HDR (light network)");
  EXPECT_EQ(status["hdr_network"], "lutg") << status.dump();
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
}

}  // namespace
}  // namespace sheenvale
