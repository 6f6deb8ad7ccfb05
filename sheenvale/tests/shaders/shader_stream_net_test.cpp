#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "shaders/test_shaders.hpp"
#include "sheenvale/probe/probe.hpp"
#include "sheenvale/run/pipeline.hpp"
#include "support/companion.hpp"
#include "support/files.hpp"
#include "support/stream_run.hpp"

namespace sheenvale {
namespace {

using namespace std::chrono_literals;
using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::TempDir;

// Every luma texel mid-grey: a stream made by it shows that the GPU path ran.
constexpr const char* kFlatJson = R"({"passes": [{"hook": "LUMA", "kernel": "grey",
    "width": "HOOKED.w 2 *", "height": "HOOKED.h 2 *", "components": 1}]})";
constexpr const char* kFlatComp = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(binding = 0, r16f) uniform writeonly image2D dst;
void grey() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(dst)))) return;
  imageStore(dst, p, vec4(0.5));
}
)";

// A 2 s title at 24 fps served by a fake companion, and a shader folder with the test hook
// under the name the "ravu-lite" method loads.
class ShaderStream : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::allow_cpu_device();
    // The process log is opened at its first line: each test runs in a process of its own.
    setenv("VORELAN_ENHANCE_LOG", (dir_ / "enhancer.log").c_str(), 1);
    testing::write_shader(dir_ / "shaders", "ravu-lite-ar-r3", testing::kNearestJson,
                          testing::kNearestComp);
    testing::write_shader(dir_ / "shaders", "flat", kFlatJson, kFlatComp);
    setenv("VORELAN_SHADER_DIR", (dir_ / "shaders").c_str(), 1);
    make_fixture({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=24:duration=2", "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", (dir_ / "a.mp4").string()});
    testing::serve_title(companion_, dir_ / "a.mp4", 2);
  }
  void TearDown() override { unsetenv("VORELAN_SHADER_DIR"); }
  // The title's description with `method` asked for, from 160x96 to 320x192.
  StreamInfo info_for(const std::string& method) {
    StreamInfo out = testing::load_title(companion_).value_or(StreamInfo{});
    // One rung with the method, as plan fitting makes it.
    out.ladder = {Rung{0, false, false, method, 1, false}};
    out.rung = 0;
    out.upscaler = method;
    out.out_width = 320;
    out.out_height = 192;
    return out;
  }
  // The whole stream of `method` in one file; empty when it could not be made.
  std::filesystem::path make_stream(const std::string& method) {
    StreamInfo info = info_for(method);
    Pipeline pipeline(PipelineOptions{1, 3, 0, "ultrafast"});
    auto file = testing::write_stream(pipeline, RunKey{"i_t", false, method}, info,
                                      dir_ / (method + ".mp4"));
    if (!file.empty()) {
      EXPECT_EQ(pipeline.status().run_error, "");
    }
    return file;
  }
  TempDir dir_;
  testing::Companion companion_;
};

TEST_F(ShaderStream, AHookShaderStreamPlaysToTheEnd) {
  auto file = make_stream("ravu-lite");
  ASSERT_FALSE(file.empty());
  auto probe =
      run_tool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                "stream=codec_name,width,height,nb_read_frames", "-of", "json", file.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  auto s = nlohmann::json::parse(probe.out)["streams"][0];
  EXPECT_EQ(s["codec_name"], "hevc");
  EXPECT_EQ(s["width"], 320);
  EXPECT_EQ(s["height"], 192);
  EXPECT_EQ(s["nb_read_frames"], "48");
  auto decode = run_tool({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
  EXPECT_EQ(decode.err, "");
  const std::string log = testing::read_file(dir_ / "enhancer.log");
  EXPECT_NE(log.find(" service: upscaler ravu-lite-ar-r3 on "), std::string::npos) << log;
}

TEST_F(ShaderStream, EveryPictureGoesThroughTheShader) {
  auto file = make_stream("flat");
  ASSERT_FALSE(file.empty());
  auto stats = run_tool(
      {"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie=" + file.string() + ",signalstats",
       "-show_entries", "frame_tags=lavfi.signalstats.YMIN,lavfi.signalstats.YMAX", "-of", "json"});
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  auto frames = nlohmann::json::parse(stats.out)["frames"];
  ASSERT_EQ(frames.size(), 48u);
  for (const auto& f : frames) {
    // Mid-grey in 10-bit codes, within the encoder's noise; the source spans most of the range.
    int low = std::stoi(f["tags"]["lavfi.signalstats.YMIN"].get<std::string>());
    int high = std::stoi(f["tags"]["lavfi.signalstats.YMAX"].get<std::string>());
    EXPECT_GE(low, 500);
    EXPECT_LE(high, 524);
  }
}

TEST_F(ShaderStream, AMethodWhoseUpscalerCannotBeMadeFailsThePreparation) {
  StreamInfo info = info_for("fsrcnnx8");
  ASSERT_FALSE(info.parts.empty());
  Pipeline pipeline(PipelineOptions{1, 3, 0, "ultrafast"});
  pipeline.use(RunKey{"i_t", false, "fsrcnnx8"}, info);
  EXPECT_FALSE(pipeline.init_segment(60s));
  EXPECT_EQ(pipeline.status().last_error,
            "No shader FSRCNNX_x2_8-0-4-1 in " + (dir_ / "shaders").string() + ".");
}

TEST_F(ShaderStream, TheProbeOffersOnlyMethodsThatRun) {
  EXPECT_EQ(method_description("ravu-lite"), "ravu-lite-ar-r3");
  EXPECT_EQ(method_description("bilinear"), "bilinear");
  EXPECT_EQ(method_description("bicubic"), "bicubic (Catmull-Rom)");
  EXPECT_EQ(method_description("fsrcnnx8"), std::nullopt);
  EXPECT_EQ(method_description("neural-high"), std::nullopt);
}

}  // namespace
}  // namespace sheenvale
