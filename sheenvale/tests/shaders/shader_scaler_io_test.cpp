/*
 * Runs ShaderScaler on small pictures and compares the GPU result with a reference computed on the
 * CPU. Built-in bilinear and bicubic scaling are held against a local bilinear filter and
 * scale_bicubic; hook shaders are small ones written to a temporary folder that an environment
 * variable points to. Results that involve filtering may differ by one 10-bit code, while equal
 * sizes must match exactly. The remaining tests cover refusals, and the pipelined mode, in which
 * pictures may be read only after drain.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "keel/core/testing/temp_dir.hpp"
#include "shaders/test_shaders.hpp"
#include "sheenvale/run/bicubic.hpp"
#include "sheenvale/shaders/shader_scaler.hpp"

namespace sheenvale {
namespace {

namespace fs = std::filesystem;
using namespace sheenvale::testing;

// A smooth 10-bit picture (video range), different in each plane and channel.
Picture pattern(int w, int h) {
  Picture p = Picture::blank(w, h);
  // Clamps to 64 to 940 and moves the code into the top ten bits. The shift yields an int, so
  // callers cast back; the largest value, 940 << 6 = 60160, fits in 16 bits.
  auto code = [](double v) { return static_cast<std::uint16_t>(std::clamp(v, 64.0, 940.0)) << 6; };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p.luma[y * w + x] =
          static_cast<std::uint16_t>(code(500 + 300 * std::sin(x * 0.6 + y * 0.25)));
    }
  }
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      // Index of the first of the two interleaved chroma samples, in a plane of half the width and
      // height.
      std::size_t at = (static_cast<std::size_t>(y) * (w / 2) + x) * 2;
      p.chroma[at] = static_cast<std::uint16_t>(code(512 + 250 * std::cos(x * 0.5 - y * 0.4)));
      p.chroma[at + 1] = static_cast<std::uint16_t>(code(400 + 5 * x + 20 * y));
    }
  }
  return p;
}

// The bilinear filter at the texel centres of the target, clamped at the edges.
void bilinear_plane(const std::vector<std::uint16_t>& in, int iw, int ih,
                    std::vector<std::uint16_t>& out, int ow, int oh, int channels) {
  for (int y = 0; y < oh; ++y) {
    // Maps the centre of a target row to source rows. From 12 to 24 rows, y = 0 gives 0.5 * 12 /
    // 24 - 0.5 = -0.25, so y0 is -1 and fy is 0.75; y = 1 gives 0.25, between rows 0 and 1.
    double py = (y + 0.5) * ih / oh - 0.5;
    int y0 = static_cast<int>(std::floor(py));
    double fy = py - y0;
    // Clamped after the weight is taken. At the edge both neighbours become the same row, so the
    // weights, which sum to 1, just return its value.
    int ya = std::clamp(y0, 0, ih - 1), yb = std::clamp(y0 + 1, 0, ih - 1);
    for (int x = 0; x < ow; ++x) {
      double px = (x + 0.5) * iw / ow - 0.5;
      int x0 = static_cast<int>(std::floor(px));
      double fx = px - x0;
      int xa = std::clamp(x0, 0, iw - 1), xb = std::clamp(x0 + 1, 0, iw - 1);
      for (int c = 0; c < channels; ++c) {
        auto at = [&](int xx, int yy) { return double(in[(yy * iw + xx) * channels + c]); };
        double v = (at(xa, ya) * (1 - fx) + at(xb, ya) * fx) * (1 - fy) +
                   (at(xa, yb) * (1 - fx) + at(xb, yb) * fx) * fy;
        out[(y * ow + x) * channels + c] = static_cast<std::uint16_t>(std::lround(v));
      }
    }
  }
}

Picture bilinear(const Picture& in, int w, int h) {
  Picture out = Picture::blank(w, h);
  bilinear_plane(in.luma, in.width, in.height, out.luma, w, h, 1);
  // Chroma is filtered as its own half-size plane with two channels, not derived from luma.
  bilinear_plane(in.chroma, in.width / 2, in.height / 2, out.chroma, w / 2, h / 2, 2);
  return out;
}

// The largest difference in 10-bit codes between two planes.
int worst(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  // A fatal assertion cannot be used in a function that returns a value, so the loop below takes
  // the shorter length to stay in bounds if the sizes differ.
  EXPECT_EQ(a.size(), b.size());
  int most = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    // Rounds to the nearest code instead of cutting off the low bits: 6463 and 6464 both become
    // 101, where a shift would give 100 and 101.
    most = std::max(most, std::abs(int(std::lround(a[i] / 64.0)) - int(std::lround(b[i] / 64.0))));
  }
  return most;
}

class ShaderScalerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    allow_cpu_device();
    folder_ = dir_.path() / "shaders";
    write_shader(folder_, "ravu-lite-ar-r3", kNearestJson, kNearestComp);
    write_shader(folder_, "saved", kSavedJson, kSavedComp);
    setenv("VORELAN_SHADER_DIR", folder_.c_str(), 1);
  }
  // The folder belongs to this test, so the variable must not outlast it and reach later tests in
  // the same process.
  void TearDown() override { unsetenv("VORELAN_SHADER_DIR"); }
  keel::core::testing::TempDir dir_;
  fs::path folder_;
};

TEST_F(ShaderScalerTest, ResamplingMatchesTheProcessorWithinOneCode) {
  struct Case {
    ScaleMethod method;
    int iw, ih, ow, oh;
  };
  // Covers exact doubling, uneven factors (20 to 34 is 1.7, 12 to 18 is 1.5) and, for bicubic, a
  // reduction.
  const std::vector<Case> cases = {
      {ScaleMethod::bilinear(), 20, 12, 40, 24}, {ScaleMethod::bilinear(), 20, 12, 34, 18},
      {ScaleMethod::bicubic(), 20, 12, 40, 24},  {ScaleMethod::bicubic(), 20, 12, 34, 18},
      {ScaleMethod::bicubic(), 32, 18, 16, 10},
  };
  for (const Case& c : cases) {
    const std::string what = c.method.description() + " to " + std::to_string(c.ow);
    auto scaler = ShaderScaler::make(c.method, c.iw, c.ih, c.ow, c.oh);
    ASSERT_TRUE(scaler) << scaler.error().description;
    EXPECT_EQ((*scaler)->license(), std::nullopt);
    Picture in = pattern(c.iw, c.ih);
    auto out = (*scaler)->scale(in);
    ASSERT_TRUE(out) << out.error().description;
    ASSERT_EQ((*out)->width, c.ow);
    Picture want = c.method.kind == ScaleMethod::Kind::Bicubic ? scale_bicubic(in, c.ow, c.oh)
                                                               : bilinear(in, c.ow, c.oh);
    EXPECT_LE(worst((*out)->luma, want.luma), 1) << what;
    EXPECT_LE(worst((*out)->chroma, want.chroma), 1) << what;
    auto [gpu, wall] = (*scaler)->take_both();
    EXPECT_GE(gpu, 0) << what;
    EXPECT_GT(wall, 0) << what;
    // take_both has already cleared the times, so nothing is left to take.
    EXPECT_EQ((*scaler)->take_ms(true), 0);
  }
}

TEST_F(ShaderScalerTest, EqualSizesCopyTexels) {
  for (ScaleMethod m : {ScaleMethod::bilinear(), ScaleMethod::bicubic()}) {
    auto scaler = ShaderScaler::make(m, 10, 6, 10, 6);
    ASSERT_TRUE(scaler) << scaler.error().description;
    Picture in = pattern(10, 6);
    auto out = (*scaler)->scale(in);
    ASSERT_TRUE(out) << out.error().description;
    // No tolerance here: with equal sizes the samples must pass through unchanged.
    EXPECT_EQ((*out)->luma, in.luma);
    EXPECT_EQ((*out)->chroma, in.chroma);
  }
}

TEST_F(ShaderScalerTest, HookShaderGivesTheExpectedPicture) {
  // The short method name resolves to ravu-lite-ar-r3, under which SetUp stored the
  // nearest-neighbour test shader. The expected luma is therefore plain pixel doubling.
  auto scaler = ShaderScaler::make(ScaleMethod::parse("ravu-lite"), 8, 6, 16, 12);
  ASSERT_TRUE(scaler) << scaler.error().description;
  EXPECT_EQ((*scaler)->license(), "test licence");
  EXPECT_EQ((*scaler)->description(), "ravu-lite-ar-r3");
  Picture in = pattern(8, 6);
  // The second round shows that a scaler can be used again with the same result.
  for (int round = 0; round < 2; ++round) {
    auto out = (*scaler)->scale(in);
    ASSERT_TRUE(out) << out.error().description;
    Picture want = Picture::blank(16, 12);
    for (int y = 0; y < 12; ++y) {
      for (int x = 0; x < 16; ++x) want.luma[y * 16 + x] = in.luma[(y / 2) * 8 + x / 2];
    }
    EXPECT_LE(worst((*out)->luma, want.luma), 1);
    // The chroma of a hook upscaler is resampled bilinearly.
    EXPECT_LE(worst((*out)->chroma, bilinear(in, 16, 12).chroma), 1);
  }

  // Saved passes, a skipped pass, an empty binding and a constant texture: luma / 2 + 1/4,
  // fitted by a plain copy since the shader keeps the size.
  auto saved = ShaderScaler::make(ScaleMethod::parse("saved"), 8, 6, 8, 6);
  ASSERT_TRUE(saved) << saved.error().description;
  auto out = (*saved)->scale(in);
  ASSERT_TRUE(out) << out.error().description;
  Picture want = in;
  // The shader works on values from 0 to 1, so its 1/4 is 65535 / 4 here. The first sample, code
  // 500 stored as 32000, becomes 16000 + 16383.75, rounded to 32384.
  for (auto& v : want.luma) v = static_cast<std::uint16_t>(std::lround(v / 2.0 + 65535 / 4.0));
  EXPECT_LE(worst((*out)->luma, want.luma), 1);
  EXPECT_EQ((*out)->chroma, in.chroma);
}

TEST_F(ShaderScalerTest, RefusesWhatItCannotRun) {
  write_shader(folder_, "chroma", R"({"passes": [{"hook": "CHROMA", "kernel": "nearest2x"}]})",
               kNearestComp);
  // Loading alone accepts a chroma shader; the refusal comes from the scaler, which needs the
  // first pass to hook LUMA.
  auto chroma = ShaderScaler::make(ScaleMethod::parse("chroma"), 8, 6, 16, 12);
  ASSERT_FALSE(chroma);
  EXPECT_EQ(chroma.error().description, "Shader chroma hooks CHROMA; only LUMA shaders are run.");

  unsetenv("VORELAN_SHADER_DIR");
  // The variable is unset at this point, so getting this text and not the one about missing
  // shaders shows that the method is checked before the folder.
  auto neural = ShaderScaler::make(ScaleMethod::parse("neural-high"), 8, 6, 16, 12);
  ASSERT_FALSE(neural);
  EXPECT_EQ(neural.error().description,
            "neural-high, Neural Engine runs in NeuralScaler, not as a shader.");
  auto no_folder = ShaderScaler::make(ScaleMethod::parse("ravu"), 8, 6, 16, 12);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().description,
            "The upscaling shaders are missing (VORELAN_SHADER_DIR).");
  EXPECT_EQ(ShaderScaler::median_ms("fsrcnnx8"), std::nullopt);

  // With the folder back, the failure moves on to the single shader that is absent from it, under
  // its full file name.
  setenv("VORELAN_SHADER_DIR", folder_.c_str(), 1);
  auto missing = ShaderScaler::make(ScaleMethod::parse("fsrcnnx"), 8, 6, 16, 12);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description,
            "No shader FSRCNNX_x2_8-0-4-1 in " + folder_.string() + ".");

  auto scaler = ShaderScaler::make(ScaleMethod::bicubic(), 8, 6, 16, 12);
  ASSERT_TRUE(scaler);
  auto wrong = (*scaler)->scale(pattern(10, 6));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().description, "The upscaler takes 8x6 pictures, not 10x6.");
  // The refused picture must leave the scaler usable.
  EXPECT_TRUE((*scaler)->scale(pattern(8, 6)));
}

TEST_F(ShaderScalerTest, PipelinedCallsAreCompleteAfterDrainAndUntimed) {
  auto scaler = ShaderScaler::make(ScaleMethod::bicubic(), 8, 6, 16, 12);
  ASSERT_TRUE(scaler);
  (*scaler)->set_pipelined(true);
  EXPECT_TRUE((*scaler)->pipelined());
  // Inputs are kept so that each output can be compared with its own source after the drain.
  std::vector<Picture> ins;
  std::vector<std::shared_ptr<Picture>> outs;
  for (int i = 0; i < 5; ++i) {
    ins.push_back(pattern(8, 6));
    // Divides the luma by a different number each round, so the first sample of 32000 becomes
    // 16000, then 10666. Outputs that were swapped or overwritten between calls would then miss
    // their reference.
    for (auto& v : ins.back().luma) v = static_cast<std::uint16_t>(v / 64 * 64 / (i + 1));
    auto out = (*scaler)->scale(ins.back());
    ASSERT_TRUE(out) << out.error().description;
    outs.push_back(*out);
  }
  ASSERT_TRUE((*scaler)->drain());
  // A second drain with nothing pending must succeed as well.
  ASSERT_TRUE((*scaler)->drain());
  for (int i = 0; i < 5; ++i) {
    EXPECT_LE(worst(outs[i]->luma, scale_bicubic(ins[i], 16, 12).luma), 1) << i;
  }
  EXPECT_EQ((*scaler)->take_both(), std::make_pair(0.0, 0.0));
  (*scaler)->set_pipelined(false);
  ASSERT_TRUE((*scaler)->scale(ins[0]));
  // Once pipelining is off, a call is waited for and timed again.
  EXPECT_GT((*scaler)->take_ms(true), 0);
}

}  // namespace
}  // namespace sheenvale
