#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "nets/net_files.hpp"
#include "sheenvale/scale/neural_scaler.hpp"
#include "support/files.hpp"
#include "support/raw_pictures.hpp"

namespace sheenvale {
namespace {

namespace fs = std::filesystem;
using keel::core::testing::make_fixture;

using Rgb = std::array<int, 3>;

// Eight bars at `level` of full scale: white, yellow, cyan, green, magenta, red, blue, black.
std::vector<Rgb> bars(int level) {
  std::vector<Rgb> out;
  for (Rgb on : std::vector<Rgb>{{1, 1, 1},
                                 {1, 1, 0},
                                 {0, 1, 1},
                                 {0, 1, 0},
                                 {1, 0, 1},
                                 {1, 0, 0},
                                 {0, 0, 1},
                                 {0, 0, 0}}) {
    out.push_back({on[0] * level, on[1] * level, on[2] * level});
  }
  return out;
}

// A 64 × 16 chart of bars 8 pixels wide.
constexpr int kWidth = 64, kHeight = 16, kBar = 8;

class NeuralColour : public testing::NetFolderTest {
 protected:
  void SetUp() override {
    testing::NetFolderTest::SetUp();
    unsetenv("VORELAN_ENHANCE_NEURAL_UNITS");
  }

  // The chart as 10-bit 4:2:0 through ffmpeg with `matrix` ("bt601", "bt709", "bt2020").
  Picture chart(const std::vector<Rgb>& colours, const std::string& matrix) {
    const fs::path rgb = dir_.path() / "chart.rgb";
    std::string bytes;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        for (int c : colours[static_cast<std::size_t>(x / kBar)])
          bytes.push_back(static_cast<char>(c));
      }
    }
    std::ofstream(rgb, std::ios::binary) << bytes;
    const fs::path yuv = dir_.path() / "chart.yuv";
    make_fixture({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "64x16", "-i", rgb.string(), "-vf",
                  "scale=out_color_matrix=" + matrix + ":out_range=tv:flags=accurate_rnd",
                  "-pix_fmt", "yuv420p10le", "-f", "rawvideo", yuv.string()});
    auto pictures = testing::load_raw_pictures(yuv, kWidth, kHeight, 1);
    EXPECT_EQ(pictures.size(), 1u);
    return pictures.empty() ? Picture::blank(kWidth, kHeight) : pictures.front();
  }

  // The colour at the middle of each bar of a doubled chart, read back by ffmpeg with `matrix`.
  std::vector<Rgb> read_back(const Picture& out, const std::string& matrix) {
    const fs::path yuv = dir_.path() / "out.yuv";
    {
      std::vector<std::uint16_t> samples;
      for (std::uint16_t s : out.luma) samples.push_back(static_cast<std::uint16_t>(s >> 6));
      for (int plane = 0; plane < 2; ++plane) {
        for (std::size_t i = static_cast<std::size_t>(plane); i < out.chroma.size(); i += 2) {
          samples.push_back(static_cast<std::uint16_t>(out.chroma[i] >> 6));
        }
      }
      std::ofstream(yuv, std::ios::binary)
          .write(reinterpret_cast<const char*>(samples.data()),
                 static_cast<std::streamsize>(samples.size() * 2));
    }
    const fs::path rgb = dir_.path() / "out.rgb";
    const std::string size = std::to_string(out.width) + "x" + std::to_string(out.height);
    make_fixture({"-f", "rawvideo", "-pix_fmt", "yuv420p10le", "-s", size, "-i", yuv.string(),
                  "-vf", "scale=in_color_matrix=" + matrix + ":in_range=tv:flags=accurate_rnd",
                  "-pix_fmt", "rgb24", "-f", "rawvideo", rgb.string()});
    const std::string bytes = testing::read_file(rgb);
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(out.width * out.height * 3));
    std::vector<Rgb> got;
    const int bar = out.width / 8, y = out.height / 2;
    for (int i = 0; i < 8 && bytes.size() == static_cast<std::size_t>(out.width * out.height * 3);
         ++i) {
      const std::size_t at = static_cast<std::size_t>((y * out.width + i * bar + bar / 2) * 3);
      got.push_back({static_cast<unsigned char>(bytes[at]),
                     static_cast<unsigned char>(bytes[at + 1]),
                     static_cast<unsigned char>(bytes[at + 2])});
    }
    return got;
  }
};

TEST_F(NeuralColour, ChartsKeepTheirColoursInTheirOwnMatrix) {
  // A network whose residual lifts red by 0.1 of full scale and leaves green and blue: what it
  // sees must be the picture's own R'G'B', or the lift lands on the wrong colours.
  const std::size_t project = testing::unet_specs(16, {4, 4, 4, 4, 4}, 4, 48).size() - 1;
  const float red = std::atanh(0.2f);
  testing::write_upscaler(folder_ / "vsr", "neural-low",
                          testing::unet_specs(16, {4, 4, 4, 4, 4}, 4, 48), testing::zero_fill());
  testing::write_upscaler(
      folder_ / "vsr", "neural-medium", testing::unet_specs(16, {4, 4, 4, 4, 4}, 4, 48),
      [&](std::size_t layer, std::size_t i, bool bias) {
        return layer == project && bias && i < 16 ? red : 0.0f;
      },
      [](keel::core::json::Value& d) { d["fold"] = 2; });
  struct Case {
    std::string ffmpeg_matrix;
    std::optional<std::string> matrix;
    std::string network;
    int level;
    int red_lift;
  };
  // Full bars leave the gamut when read with another matrix; three-quarter bars stay inside
  // it and show where the lift goes.
  const std::vector<Case> cases = {
      {"bt601", "ITU_R_601_4", "neural-low", 255, 0},
      {"bt2020", "ITU_R_2020", "neural-low", 255, 0},
      {"bt709", std::nullopt, "neural-low", 255, 0},
      {"bt601", "ITU_R_601_4", "neural-medium", 191, 26},
      {"bt2020", "ITU_R_2020", "neural-medium", 191, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ffmpeg_matrix + " " + c.network);
    auto scaler = NeuralScaler::make(c.network, kWidth, kHeight, 2 * kWidth, 2 * kHeight);
    ASSERT_TRUE(scaler) << scaler.error().text();
    (*scaler)->set_colour(c.matrix, std::nullopt);
    const std::vector<Rgb> colours = bars(c.level);
    auto out = (*scaler)->scale(chart(colours, c.ffmpeg_matrix));
    ASSERT_TRUE(out) << out.error().text();
    const std::vector<Rgb> got = read_back(**out, c.ffmpeg_matrix);
    ASSERT_EQ(got.size(), 8u);
    for (std::size_t bar = 0; bar < 8; ++bar) {
      Rgb want = colours[bar];
      want[0] = std::min(want[0] + c.red_lift, 255);
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(got[bar][static_cast<std::size_t>(ch)], want[static_cast<std::size_t>(ch)], 3)
            << "bar " << bar << " channel " << ch;
      }
    }
  }
}

TEST_F(NeuralColour, TheBt709ReadingOfABt601ChartIsWhatWentWrong) {
  // The same network told nothing takes the picture as BT.709: full red comes back dark and
  // yellowish, which is how a BT.601 title looked before it was told its matrix.
  testing::write_upscaler(folder_ / "vsr", "neural-low",
                          testing::unet_specs(16, {4, 4, 4, 4, 4}, 4, 48), testing::zero_fill());
  auto scaler = NeuralScaler::make("neural-low", kWidth, kHeight, 2 * kWidth, 2 * kHeight);
  ASSERT_TRUE(scaler) << scaler.error().text();
  auto out = (*scaler)->scale(chart(bars(255), "bt601"));
  ASSERT_TRUE(out) << out.error().text();
  const std::vector<Rgb> got = read_back(**out, "bt601");
  ASSERT_EQ(got.size(), 8u);
  // Red is bar 5.
  int worst = 0;
  for (std::size_t ch = 0; ch < 3; ++ch)
    worst = std::max(worst, std::abs(got[5][ch] - bars(255)[5][ch]));
  EXPECT_GT(worst, 10);
  // Told its matrix, the same scaler gives red back.
  (*scaler)->set_colour(std::string("ITU_R_601_4"), std::nullopt);
  out = (*scaler)->scale(chart(bars(255), "bt601"));
  ASSERT_TRUE(out);
  const Rgb red = read_back(**out, "bt601")[5];
  EXPECT_NEAR(red[0], 255, 3);
  EXPECT_NEAR(red[1], 0, 3);
  EXPECT_NEAR(red[2], 0, 3);
}

}  // namespace
}  // namespace sheenvale
