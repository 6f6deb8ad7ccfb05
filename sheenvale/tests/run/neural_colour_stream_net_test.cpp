/*
 * Runs a colour bar title through the whole pipeline with the neural upscaler and compares the
 * bars that come out with their known RGB values. ffmpeg makes the clip, the fake companion serves
 * it, the pipeline writes a stream, and ffmpeg turns its first picture back into raw RGB. The same
 * matrix is used for making the clip and for reading the result, so a conversion with another one
 * in between shows as shifted colours.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "nets/net_files.hpp"
#include "sheenvale/run/pipeline.hpp"
#include "support/companion.hpp"
#include "support/files.hpp"
#include "support/stream_run.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::make_fixture;
using keel::core::testing::TempDir;

// The eight full bars of pal100bars, left to right.
constexpr std::array<std::array<int, 3>, 8> kBars{{{255, 255, 255},
                                                   {255, 255, 0},
                                                   {0, 255, 255},
                                                   {0, 255, 0},
                                                   {255, 0, 255},
                                                   {255, 0, 0},
                                                   {0, 0, 255},
                                                   {0, 0, 0}}};

// A 1 s title of full colour bars whose file names its matrix, made 320x192 by a network
// that adds nothing to the bicubic doubling: what comes out shows whether the stream
// converted with the title's own matrix.
class NeuralColourStream : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VORELAN_GPU_ALLOW_CPU", "1", 1);
    // A value left in the caller's environment must not change the run.
    unsetenv("VORELAN_ENHANCE_NEURAL_UNITS");
    setenv("VORELAN_SHADER_DIR", (dir_ / "shaders").c_str(), 1);
    testing::write_upscaler(dir_ / "shaders" / "vsr", "neural-low",
                            testing::unet_specs(16, {4, 4, 4, 4, 4}, 4, 48), testing::zero_fill());
  }
  void TearDown() override { unsetenv("VORELAN_SHADER_DIR"); }

  // The bar colours of the stream's first picture, read with `matrix`.
  std::vector<std::array<int, 3>> stream_bars(const std::string& matrix,
                                              const std::vector<std::string>& tags) {
    const auto clip = dir_ / (matrix + ".mp4");
    // The scale filter converts the pixels to the matrix, while the tags only declare it. A case
    // must give both for the same matrix, or the file would misstate its own colours.
    std::vector<std::string> args{"-f",       "lavfi",
                                  "-i",       "pal100bars=size=160x96:rate=24:duration=1",
                                  "-vf",      "scale=out_color_matrix=" + matrix + ":out_range=tv",
                                  "-c:v",     "libx264",
                                  "-pix_fmt", "yuv420p"};
    // ffmpeg applies output options to the next file named, so the tags have to come before the
    // path.
    args.insert(args.end(), tags.begin(), tags.end());
    args.push_back(clip.string());
    make_fixture(args);
    testing::Companion companion;
    testing::serve_title(companion, clip, 1);
    StreamInfo info = testing::load_title(companion).value_or(StreamInfo{});
    // With a single rung there is nothing to step to, so a slow machine cannot swap the network
    // for another upscaler halfway.
    info.ladder = {Rung{0, false, false, "neural-low", 1, false}};
    info.rung = 0;
    info.upscaler = "neural-low";
    // Exactly twice the clip's 160x96, the factor the network is built for.
    info.out_width = 320;
    info.out_height = 192;
    Pipeline pipeline(PipelineOptions{1, 3, 0, "ultrafast"});
    const auto file = testing::write_stream(pipeline, RunKey{"i_t", false, "neural-low"}, info,
                                            dir_ / (matrix + "-out.mp4"));
    // An empty result fails the caller's check for eight bars.
    if (file.empty()) return {};
    const auto rgb = dir_ / (matrix + ".rgb");
    make_fixture({"-i", file.string(), "-frames:v", "1", "-vf",
                  "scale=in_color_matrix=" + matrix + ":in_range=tv", "-pix_fmt", "rgb24", "-f",
                  "rawvideo", rgb.string()});
    const std::string bytes = testing::read_file(rgb);
    EXPECT_EQ(bytes.size(), 320u * 192u * 3u);
    std::vector<std::array<int, 3>> out;
    // The EXPECT above does not stop the function, so the size is tested again before any byte is
    // read.
    for (int bar = 0; bar < 8 && bytes.size() == 320u * 192u * 3u; ++bar) {
      // The middle of a 40 pixel wide bar on row 96, at 3 bytes a pixel, away from the blurred bar
      // edges. Bar 1 starts at (96 * 320 + 40 + 20) * 3 = 92340.
      const std::size_t at = static_cast<std::size_t>((96 * 320 + bar * 40 + 20) * 3);
      // Plain char may be signed, and 255 would then read as -1.
      out.push_back({static_cast<unsigned char>(bytes[at]),
                     static_cast<unsigned char>(bytes[at + 1]),
                     static_cast<unsigned char>(bytes[at + 2])});
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(NeuralColourStream, BarsTaggedBt601OrBt2020KeepTheirColours) {
  struct Case {
    std::string matrix;
    std::vector<std::string> tags;
  };
  for (const Case& c :
       {Case{"bt601",
             {"-colorspace", "smpte170m", "-color_primaries", "smpte170m", "-color_trc",
              "smpte170m"}},
        Case{"bt2020",
             {"-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "bt709"}}}) {
    SCOPED_TRACE(c.matrix);
    const auto bars = stream_bars(c.matrix, c.tags);
    // Stops here on a failed run, since the loop below indexes all eight bars.
    ASSERT_EQ(bars.size(), 8u);
    for (std::size_t bar = 0; bar < 8; ++bar) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        // The encoder's loss on flat bars is a few codes; a wrong matrix moves them by tens.
        EXPECT_NEAR(bars[bar][ch], kBars[bar][ch], 6) << "bar " << bar << " channel " << ch;
      }
    }
  }
}

}  // namespace
}  // namespace sheenvale
