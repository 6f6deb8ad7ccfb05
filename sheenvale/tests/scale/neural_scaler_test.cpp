/*
 * Checks NeuralScaler against results that can be worked out by hand, using small networks written
 * into a temporary shader folder. With zero weights the network adds nothing, so the output must
 * match a reference doubling computed here in plain loops; a lone bias must shift it by a known
 * amount. Pictures hold 10-bit codes multiplied by 64 in 16-bit samples, which is why the checks
 * divide by 64 before comparing. The fixture points the shader variable at its own folder, and a
 * test has to write a network there before it can make a scaler from it.
 */
#include "sheenvale/scale/neural_scaler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>

#include "keel/core/testing/temp_dir.hpp"
#include "nets/net_files.hpp"

namespace sheenvale {
namespace {

namespace fs = std::filesystem;
namespace json = keel::core::json;
using testing::LayerSpec;

// The fixed 4-tap filters of the doubling: even outputs, odd outputs.
constexpr double kEven[4] = {-0.03515625, 0.26171875, 0.87890625, -0.10546875};
// Mirror image of kEven, because odd outputs lie on the other side of the source sample. Each set
// sums to 1, so flat areas keep their level.
constexpr double kOdd[4] = {-0.10546875, 0.87890625, 0.26171875, -0.03515625};

// The luma codes of a grey picture doubled with those filters, edge-clamped, clamped to 0..1.
std::vector<int> doubled_grey(const Picture& in) {
  const int w = in.width, h = in.height;
  std::vector<int> out(static_cast<std::size_t>(4 * w * h));
  auto y_at = [&](int x, int y) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    // Luma is video range: code 64 reads as 0 and 940 as 1, so 502 gives 438 / 876 = 0.5. Clamping
    // the coordinates first repeats the border samples for taps outside the picture.
    return (in.luma[static_cast<std::size_t>(y * w + x)] / 64.0 - 64) / 876.0;
  };
  for (int oy = 0; oy < 2 * h; ++oy) {
    for (int ox = 0; ox < 2 * w; ++ox) {
      // First of the four taps on each axis. Output 0 starts at -2 and output 1 at -1, which puts
      // the heaviest weight, index 2 of kEven or index 1 of kOdd, on source sample 0 both times.
      const int sx = ox / 2 - (ox % 2 == 0 ? 2 : 1), sy = oy / 2 - (oy % 2 == 0 ? 2 : 1);
      double sum = 0;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          sum += (oy % 2 ? kOdd : kEven)[j] * (ox % 2 ? kOdd : kEven)[i] * y_at(sx + i, sy + j);
        }
      }
      // The negative weights can overshoot beside sharp edges, so the sum is clamped before it
      // becomes a code in 64..940.
      out[static_cast<std::size_t>(oy * 2 * w + ox)] =
          static_cast<int>(std::lround(std::clamp(sum, 0.0, 1.0) * 876 + 64));
    }
  }
  return out;
}

Picture grey_pattern(int w, int h) {
  Picture p = Picture::blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The remainder keeps codes within 64..940, and 940 * 64 = 60160 still fits in 16 bits.
      // Pixel (1, 1) gives 53 + 97 + 31 = 181, hence code 245. Neighbours differ strongly, so a
      // wrong tap or phase shows.
      const int code = 64 + (x * 53 + y * 97 + (x * y) % 17 * 31) % 877;
      p.luma[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint16_t>(code * 64);
    }
  }
  for (auto& c : p.chroma) c = 512 * 64;
  return p;
}

Picture flat(int w, int h, int y, int cb, int cr) {
  Picture p = Picture::blank(w, h);
  for (auto& s : p.luma) s = static_cast<std::uint16_t>(y * 64);
  // Chroma is interleaved, Cb first and then Cr.
  for (std::size_t i = 0; i < p.chroma.size(); i += 2) {
    p.chroma[i] = static_cast<std::uint16_t>(cb * 64);
    p.chroma[i + 1] = static_cast<std::uint16_t>(cr * 64);
  }
  return p;
}

class NeuralScalerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VORELAN_GPU_ALLOW_CPU", "1", 1);
    unsetenv("VORELAN_ENHANCE_NEURAL_UNITS");
    folder_ = dir_.path() / "shaders";
    fs::create_directories(folder_);
    setenv("VORELAN_SHADER_DIR", folder_.c_str(), 1);
    // Comes after the environment is set, so the test starts without unit choices left by an
    // earlier one.
    NeuralScaler::forget_units();
  }
  void TearDown() override {
    // Environment variables belong to the whole process and would otherwise reach later tests.
    unsetenv("VORELAN_SHADER_DIR");
    unsetenv("VORELAN_ENHANCE_NEURAL_UNITS");
    NeuralScaler::forget_units();
  }
  // Writes a network whose channel counts suit the fold: 16 in and 48 out for fold 2, 3 in and 12
  // out for fold 1. The output count equals three colours for a square of 2 * fold pixels a side,
  // 3 * 4 * 4 = 48. The fold also goes into the network's description.
  void network(const std::string& name, const testing::Fill& fill, int fold = 2) {
    const int in = fold == 2 ? 16 : 3 * fold * fold;
    const int out = 12 * fold * fold;
    testing::write_upscaler(folder_ / "vsr", name, testing::unet_specs(in, {4, 4, 4, 4, 4}, 4, out),
                            fill, [fold](json::Value& d) { d["fold"] = fold; });
  }

  keel::core::testing::TempDir dir_;
  fs::path folder_;
};

TEST(NeuralScalerSizes, ModelSizeIsTheFirstThatHolds) {
  struct Case {
    int w, h;
    std::optional<std::pair<int, int>> size;
  };
  // The expected heights are multiples of 32, so 720 (22.5 * 32) moves up to 736. A picture of
  // 2000x1000 is too wide for the 1920 sizes and lands on 2560x1440. The last case shows that one
  // pixel of excess width is enough for a refusal, however low the picture.
  for (const Case& c : std::vector<Case>{{1920, 1080, std::pair{1920, 1088}},
                                         {1280, 720, std::pair{1280, 736}},
                                         {1920, 800, std::pair{1920, 832}},
                                         {3072, 1728, std::pair{3072, 1728}},
                                         {2000, 1000, std::pair{2560, 1440}},
                                         {3840, 2160, std::nullopt},
                                         {3073, 100, std::nullopt}}) {
    EXPECT_EQ(NeuralScaler::model_size(c.w, c.h), c.size) << c.w << "x" << c.h;
  }
  // No network is written in this test, yet the error is about size and not about weights.
  auto big = NeuralScaler::make("neural-low", 3840, 2160, 7680, 4320);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "The AI upscaler takes up to 3072x1728, not 3840x2160.");
}

TEST(NeuralScalerColour, MatricesAndSitings) {
  // Each pair holds the luma weights of red and blue; green is what remains, 1 - 0.299 - 0.114 =
  // 0.587 for BT.601.
  EXPECT_EQ(NeuralScaler::coefficients("ITU_R_601_4"), std::pair(0.299f, 0.114f));
  EXPECT_EQ(NeuralScaler::coefficients("ITU_R_2020"), std::pair(0.2627f, 0.0593f));
  EXPECT_EQ(NeuralScaler::coefficients(""), std::pair(0.2126f, 0.0722f));
  EXPECT_EQ(NeuralScaler::siting("Center"), std::pair(0.0f, 0.0f));
  // Offsets are horizontal then vertical, with left and top negative.
  EXPECT_EQ(NeuralScaler::siting("TopLeft"), std::pair(-0.5f, -0.5f));
  EXPECT_EQ(NeuralScaler::siting("Top"), std::pair(0.0f, -0.5f));
  EXPECT_EQ(NeuralScaler::siting("BottomLeft"), std::pair(-0.5f, 0.5f));
  EXPECT_EQ(NeuralScaler::siting("Bottom"), std::pair(0.0f, 0.5f));
  EXPECT_EQ(NeuralScaler::siting("Left"), std::pair(-0.5f, 0.0f));
  EXPECT_STREQ(unit_text(NeuralUnit::NeuralEngine), "the Neural Engine");
  EXPECT_STREQ(unit_text(NeuralUnit::TensorGpu), "the GPU (Metal 4)");
}

TEST_F(NeuralScalerTest, ZeroNetworkGivesTheBicubicDoubling) {
  network("neural-low", testing::zero_fill());
  auto scaler = NeuralScaler::make("neural-low", 64, 32, 128, 64);
  ASSERT_TRUE(scaler) << scaler.error().text();
  EXPECT_EQ((*scaler)->description(), "neural-low, GPU (Metal 4)");
  EXPECT_EQ((*scaler)->license(), "NVIDIA Open Model License");
  EXPECT_EQ((*scaler)->method(), ScaleMethod::neural("neural-low"));
  EXPECT_EQ((*scaler)->fold(), 2);
  EXPECT_EQ((*scaler)->model_width(), 64);
  const Picture in = grey_pattern(64, 32);
  auto out = (*scaler)->scale(in);
  ASSERT_TRUE(out) << out.error().text();
  const std::vector<int> want = doubled_grey(in);
  // One code of difference is allowed for rounding, as the reference is computed in doubles.
  int worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    worst = std::max(worst, std::abs((*out)->luma[i] / 64 - want[i]));
  }
  EXPECT_LE(worst, 1);
  for (std::uint16_t c : (*out)->chroma) EXPECT_NEAR(c / 64, 512, 1);
  // take_both also resets the timings, so the take_ms after it must find nothing; the order of
  // these two checks matters.
  EXPECT_EQ((*scaler)->take_both().first >= 0, true);
  EXPECT_EQ((*scaler)->take_ms(true), 0);
}

TEST_F(NeuralScalerTest, ConstantResidualAddsItsDelta) {
  // Only the projection's bias is set: tanh(bias) = 0.2 lifts every colour by 0.1.
  const std::size_t project = testing::unet_specs(16, {4, 4, 4, 4, 4}, 4, 48).size() - 1;
  // The residual is half the tanh, so the bias is the inverse for 0.2. The layer specs above must
  // match those of network() at fold 2, or the index would miss the projection.
  const float bias = std::atanh(0.2f);
  network("neural-low", [&](std::size_t layer, std::size_t, bool is_bias) {
    return layer == project && is_bias ? bias : 0.0f;
  });
  auto scaler = NeuralScaler::make("neural-low", 32, 32, 64, 64);
  ASSERT_TRUE(scaler) << scaler.error().text();
  auto out = (*scaler)->scale(flat(32, 32, 502, 512, 512));
  ASSERT_TRUE(out) << out.error().text();
  // Code 502 is 0.5; adding 0.1 gives 0.6 * 876 + 64 = 589.6, rounded to 590. The equal lift on
  // red, green and blue leaves the grey neutral, so chroma stays at 512.
  const int want = static_cast<int>(std::lround(((502 - 64) / 876.0 + 0.1) * 876 + 64));
  for (std::uint16_t s : (*out)->luma) ASSERT_NEAR(s / 64, want, 1);
  for (std::uint16_t c : (*out)->chroma) ASSERT_NEAR(c / 64, 512, 1);
}

TEST_F(NeuralScalerTest, FlatColourSurvivesEveryOutputSize) {
  network("neural-medium", testing::zero_fill(), 1);
  // 64x64 is the exact doubling, while 50x46 needs a further resize. Cb and Cr differ, so swapped
  // chroma planes would fail too.
  for (auto [ow, oh] : {std::pair{64, 64}, std::pair{50, 46}}) {
    auto scaler = NeuralScaler::make("neural-medium", 32, 32, ow, oh);
    ASSERT_TRUE(scaler) << scaler.error().text();
    EXPECT_EQ((*scaler)->fold(), 1);
    auto out = (*scaler)->scale(flat(32, 32, 400, 600, 450));
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ((*out)->width, ow);
    for (std::uint16_t s : (*out)->luma) ASSERT_NEAR(s / 64, 400, 1);
    for (std::size_t i = 0; i < (*out)->chroma.size(); i += 2) {
      ASSERT_NEAR((*out)->chroma[i] / 64, 600, 1);
      ASSERT_NEAR((*out)->chroma[i + 1] / 64, 450, 1);
    }
  }
}

TEST_F(NeuralScalerTest, RefusalsHaveClearTexts) {
  // Must run before the network is written, since it expects the weights to be absent.
  auto missing = NeuralScaler::make("neural-low", 64, 32, 128, 64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "The AI upscaler's weights for neural-low are missing.");
  network("neural-low", testing::zero_fill());
  auto engine = NeuralScaler::make("neural-low", 64, 32, 128, 64, NeuralUnit::NeuralEngine);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().text(),
            "The Neural Engine is not available on this system (no Core ML): neural-low runs on "
            "the GPU only.");
  // A network whose channels are not what the packing writes is refused before any run.
  testing::write_upscaler(folder_ / "vsr", "neural-high",
                          testing::unet_specs(12, {4, 4, 4, 4, 4}, 4, 48), testing::zero_fill());
  auto odd = NeuralScaler::make("neural-high", 64, 32, 128, 64);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(),
            "neural-high takes 12 channels and gives 48; the AI upscaler packs 16 and reads 48.");
  auto scaler = NeuralScaler::make("neural-low", 64, 32, 128, 64);
  ASSERT_TRUE(scaler);
  auto wrong = (*scaler)->scale(Picture::blank(32, 32));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "The AI upscaler takes 64x32 pictures, not 32x32.");
  // A refused picture leaves the scaler usable for one of the right size.
  EXPECT_TRUE((*scaler)->scale(grey_pattern(64, 32)));
}

TEST_F(NeuralScalerTest, TimingPicksTheGpuAndNeverTheNeuralEngine) {
  // Without weights there is nothing to time, so the result is empty.
  EXPECT_FALSE(NeuralScaler::median_ms_at("neural-low", 64, 32, 128, 64));
  network("neural-low", testing::seeded_fill(4, 0.2f));
  auto ms = NeuralScaler::median_ms_at("neural-low", 64, 32, 128, 64);
  ASSERT_TRUE(ms);
  EXPECT_GT(*ms, 0);
  EXPECT_EQ(NeuralScaler::unit_for("neural-low"), NeuralUnit::TensorGpu);
  // The high-bitrate variant follows its base network.
  EXPECT_EQ(NeuralScaler::unit_for("neural-hb"), NeuralUnit::TensorGpu);
  // Status texts name the unit each network runs on.
  EXPECT_EQ(NeuralScaler::description_for("neural-low"), "neural-low, GPU (Metal 4)");
  // Students never run on the GPU, and the Neural Engine does not exist: no time.
  network("neural-low-student", testing::zero_fill());
  EXPECT_FALSE(NeuralScaler::median_ms_at("neural-low-student", 64, 32, 128, 64));
  // The variable takes effect without forget_units, even though a unit was already picked for this
  // network. The choice and its text follow it, but no time can be measured on that unit.
  setenv("VORELAN_ENHANCE_NEURAL_UNITS", "ane", 1);
  EXPECT_EQ(NeuralScaler::unit_for("neural-low"), NeuralUnit::NeuralEngine);
  EXPECT_EQ(NeuralScaler::description_for("neural-low"), "neural-low, Neural Engine");
  EXPECT_FALSE(NeuralScaler::median_ms_at("neural-low", 64, 32, 128, 64));
  setenv("VORELAN_ENHANCE_NEURAL_UNITS", "tensor", 1);
  // No weights for neural-medium exist here: a forced unit is reported without them.
  EXPECT_EQ(NeuralScaler::unit_for("neural-medium"), NeuralUnit::TensorGpu);
  EXPECT_TRUE(NeuralScaler::median_ms_at("neural-low", 64, 32, 128, 64));
}

}  // namespace
}  // namespace sheenvale
