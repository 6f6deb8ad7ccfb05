#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "nets/net_files.hpp"
#include "nets/rife_files.hpp"
#include "sheenvale/interpolate/interpolator.hpp"

namespace sheenvale::interpolate {
namespace {

using testing::constant_flow;
using testing::rife_specs;
using testing::write_rife;

// A picture whose luma is `code(x, y)` (10-bit codes) and whose chroma is neutral.
Picture coded(int w, int h, const std::function<int(int, int)>& code) {
  Picture p = Picture::blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p.luma[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint16_t>(code(x, y) << 6);
    }
  }
  for (std::size_t i = 0; i < p.chroma.size(); ++i) {
    p.chroma[i] = static_cast<std::uint16_t>((i % 2 == 0 ? 500 : 530) << 6);
  }
  return p;
}

int luma(const Picture& p, int x, int y) {
  return p.luma[static_cast<std::size_t>(y) * p.width + x] >> 6;
}

// Smooth enough that two of them a few codes apart never look like a scene cut.
int ramp(int x, int y) { return 200 + (x * 3 + y * 2) % 400; }

class InterpolatorTest : public testing::NetFolderTest {
 protected:
  void weights(const testing::RifeFill& fill) { write_rife(folder_ / "rife", rife_specs(), fill); }
  std::unique_ptr<Interpolator> make(int w, int h, const std::string& layout) {
    auto in = Interpolator::make(w, h, layout, "tensor");
    EXPECT_TRUE(in) << in.error().text();
    return in ? std::move(*in) : nullptr;
  }
};

TEST_F(InterpolatorTest, ZeroFlowAndEvenMaskAverageThePictures) {
  weights(constant_flow(0, 0, 0, 0, 0));
  auto in = make(640, 360, "mono");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->work_width(), 1024);
  EXPECT_EQ(in->work_height(), 512);
  EXPECT_TRUE(in->model_takes_time());
  auto a = std::make_shared<const Picture>(coded(640, 360, ramp));
  auto b = std::make_shared<const Picture>(
      coded(640, 360, [](int x, int y) { return ramp(x, y) + 21 - (x % 3); }));
  for (double at : {0.5, 0.25}) {
    auto out = in->between(a, b, at);
    ASSERT_TRUE(out);
    int worst = 0;
    for (int y = 0; y < 360; ++y) {
      for (int x = 0; x < 640; ++x) {
        const double mean = (luma(*a, x, y) + luma(*b, x, y)) / 2.0;
        worst = std::max(worst, static_cast<int>(std::ceil(std::abs(luma(*out, x, y) - mean))));
      }
    }
    EXPECT_LE(worst, 1) << at;
    for (std::size_t i = 0; i < out->chroma.size(); ++i) {
      ASSERT_EQ(out->chroma[i] >> 6, i % 2 == 0 ? 500 : 530) << i;
    }
  }
  EXPECT_EQ(in->calls(), 2);
  EXPECT_GT(in->spent_ms(), 0);
  EXPECT_EQ(in->cuts(), 0);
  in->reset_spent();
  EXPECT_EQ(in->calls(), 0);
  EXPECT_EQ(in->spent_ms(), 0);
}

TEST_F(InterpolatorTest, ConstantFlowShiftsEachEyeWithinItself) {
  // Three work pixels right, into both pictures; the eyes are 1024 × 512, the work size, and
  // the last two columns of the 2050-pixel picture belong to no eye.
  weights(constant_flow(3, 0, 3, 0, 0));
  auto in = make(2050, 512, "sbs_full");
  ASSERT_TRUE(in);
  ASSERT_EQ(in->eyes().size(), 2u);
  EXPECT_EQ(in->eyes()[1], (EyeRect{1024, 0, 1024, 512}));
  auto left_right = [](int offset) {
    return [offset](int x, int y) { return x < 1024 ? ramp(x, y) + offset : 900 - offset - y; };
  };
  auto a = std::make_shared<const Picture>(coded(2050, 512, left_right(0)));
  auto b = std::make_shared<const Picture>(coded(2050, 512, left_right(2)));
  for (int round = 0; round < 2; ++round) {
    auto out = in->between(a, b, 0.5);
    ASSERT_TRUE(out);
    for (int y : {0, 100, 511}) {
      for (int x : {0, 5, 500, 1019, 1020, 1022, 1023}) {
        // Taps stop at the eye's last column, never reading the right eye.
        const int from = std::min(x + 3, 1023);
        EXPECT_NEAR(luma(*out, x, y), luma(*a, from, y) + 1, 1) << x << "," << y;
      }
      for (int x : {1024, 1500, 2047}) {
        EXPECT_NEAR(luma(*out, x, y), luma(*a, x, y) - 1, 1) << x << "," << y;
      }
      // Outside both eyes: the first picture, also when the output reuses a recycled picture.
      for (int x : {2048, 2049}) EXPECT_EQ(luma(*out, x, y), luma(*a, x, y)) << x;
    }
  }
  EXPECT_EQ(in->cuts(), 0);
}

TEST_F(InterpolatorTest, SceneCutIsFoundPerEyeAndCountedOncePerPicture) {
  weights(constant_flow(0, 0, 0, 0, 0));
  // Eyes of 768 × 512, the smallest work size.
  auto in = make(768, 1024, "ou_full");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->work_width(), 768);
  auto top_cut = [](bool second) {
    return [second](int x, int y) {
      if (y < 512) return second ? 1000 - (x * 7 + y * 5) % 900 : 64 + (x * 11 + y * 3) % 900;
      return ramp(x, y) + (second ? 10 : 0);
    };
  };
  auto a = std::make_shared<const Picture>(coded(768, 1024, top_cut(false)));
  auto b = std::make_shared<const Picture>(coded(768, 1024, top_cut(true)));
  auto out = in->between(a, b, 0.5);
  ASSERT_TRUE(out);
  EXPECT_EQ(in->cuts(), 1);
  for (int y : {0, 300, 511}) {
    for (int x : {0, 77, 767}) EXPECT_EQ(luma(*out, x, y), luma(*a, x, y));
  }
  for (int y : {512, 800, 1023}) {
    for (int x : {0, 77, 767}) EXPECT_EQ(luma(*out, x, y), luma(*a, x, y) + 5);
  }
  // Both eyes cut: still one picture with a cut.
  auto c = std::make_shared<const Picture>(
      coded(768, 1024, [](int x, int y) { return 1000 - (x * 7 + y * 5) % 900; }));
  auto d = std::make_shared<const Picture>(
      coded(768, 1024, [](int x, int y) { return 64 + (x * 11 + y * 3) % 900; }));
  ASSERT_TRUE(in->between(c, d, 0.5));
  EXPECT_EQ(in->cuts(), 2);
  EXPECT_EQ(in->between(c, d, 0.5)->luma, c->luma);
  in->reset_cuts();
  EXPECT_EQ(in->cuts(), 0);
}

TEST_F(InterpolatorTest, FractionsOutsideTheIntervalAreClampedAndWrongSizesRefused) {
  // Weights that make the network's answer depend on the time it is given.
  weights(testing::seeded_rife(7, 0.05f));
  auto in = make(320, 180, "mono");
  ASSERT_TRUE(in);
  auto a = std::make_shared<const Picture>(coded(320, 180, ramp));
  auto b = std::make_shared<const Picture>(
      coded(320, 180, [](int x, int y) { return ramp(x + 2, y) + 9; }));
  auto at = [&](double t) {
    auto made = in->try_between(a, b, t);
    EXPECT_TRUE(made) << t << ": " << made.error().text();
    return made ? (*made)->luma : std::vector<std::uint16_t>{};
  };
  // The largest difference of two results, in 10-bit codes (the GPU's sums may differ in
  // their last bit from run to run).
  auto apart = [](const std::vector<std::uint16_t>& x, const std::vector<std::uint16_t>& y) {
    if (x.size() != y.size()) return 1024;
    int worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
      worst = std::max(worst, std::abs((x[i] >> 6) - (y[i] >> 6)));
    return worst;
  };
  const auto first = at(0), last = at(1);
  ASSERT_FALSE(first.empty());
  EXPECT_GT(apart(first, last), 4);
  EXPECT_LE(apart(at(-0.5), first), 1);
  EXPECT_LE(apart(at(1.7), last), 1);
  // Not a number is no place between the pictures.
  auto nan = in->try_between(a, a, std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().text(), "frame interpolation takes a fraction between 0 and 1, not nan");
  EXPECT_FALSE(in->between(a, a, std::numeric_limits<double>::quiet_NaN()));
  in->reset_spent();
  in->reset_cuts();
  for (auto [w, h] : {std::pair{322, 180}, {320, 178}}) {
    auto other = std::make_shared<const Picture>(coded(w, h, ramp));
    auto made = in->try_between(a, other, 0.5);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "frame interpolation was set up for 320x180 pictures, not " +
                                       std::to_string(w) + "x" + std::to_string(h));
  }
  // A picture whose planes are shorter than its size says.
  Picture cut_short = coded(320, 180, ramp);
  cut_short.luma.resize(100);
  auto made = in->try_between(a, std::make_shared<const Picture>(cut_short), 0.5);
  ASSERT_FALSE(made);
  EXPECT_EQ(in->calls(), 0);
  EXPECT_EQ(in->cuts(), 0);
  // The refusals left the interpolator usable.
  EXPECT_TRUE(in->between(a, a, 0.5));
  EXPECT_EQ(in->calls(), 1);
}

TEST_F(InterpolatorTest, ReusedFirstPictureGivesTheSameResult) {
  weights(constant_flow(1.5, 0.5, -1, 0, 0.3f));
  auto in = make(192, 128, "mono");
  ASSERT_TRUE(in);
  auto p0 = std::make_shared<const Picture>(coded(192, 128, ramp));
  auto p1 = std::make_shared<const Picture>(
      coded(192, 128, [](int x, int y) { return ramp(x + 1, y) + 3; }));
  auto p2 = std::make_shared<const Picture>(
      coded(192, 128, [](int x, int y) { return ramp(x + 2, y) + 6; }));
  // A steady stream (p1 reused from the call before) and a fresh interpolator agree.
  ASSERT_TRUE(in->between(p0, p1, 0.5, Times{0, 1}));
  auto steady = in->between(p1, p2, 0.5, Times{1, 2});
  ASSERT_TRUE(steady);
  // Times that do not join up: both pictures are packed again.
  auto broken = in->between(p1, p2, 0.5, Times{5, 6});
  ASSERT_TRUE(broken);
  auto fresh = make(192, 128, "mono");
  auto alone = fresh->between(p1, p2, 0.5);
  ASSERT_TRUE(alone);
  EXPECT_EQ(steady->luma, alone->luma);
  EXPECT_EQ(broken->luma, alone->luma);
  EXPECT_EQ(steady->chroma, alone->chroma);
}

TEST_F(InterpolatorTest, EnginesAndMissingFilesHaveTheirTexts) {
  // No weights yet.
  EXPECT_FALSE(Interpolator::supported());
  EXPECT_FALSE(Interpolator::median_ms());
  EXPECT_FALSE(Interpolator::model_url());
  const std::string no_model =
      "Frame interpolation's model rife-lite is missing (companion/shaders/rife/build_coreml.sh).";
  struct Case {
    std::optional<std::string> units;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::string("tensor"), "Frame interpolation's weights rife-lite.json and .bin are missing."},
      {std::string("TENSOR"), no_model},
      {std::string("coreml"), no_model},
      {std::nullopt, no_model},
  };
  for (const Case& c : cases) {
    auto in = Interpolator::make(640, 360, "mono", c.units);
    ASSERT_FALSE(in) << c.units.value_or("-");
    EXPECT_EQ(in.error().text(), c.text) << c.units.value_or("-");
  }
  // Asked for no engine, the set-up logs why the GPU network did not start and then refuses:
  // no other engine takes over here.
  setenv("VORELAN_ENHANCE_LOG_STDERR", "1", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Interpolator::make(640, 360, "mono"));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  unsetenv("VORELAN_ENHANCE_LOG_STDERR");
  EXPECT_NE(logged.find("interpolator: the GPU network did not start (Frame interpolation's "
                        "weights rife-lite.json and .bin are missing.)\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("Core ML"), std::string::npos) << logged;
  auto odd = Interpolator::make(641, 360, "mono");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(),
            "Frame interpolation takes pictures of an even width up to 16384 pixels a side, not "
            "641x360.");
  weights(constant_flow(0, 0, 0, 0, 0));
  EXPECT_TRUE(Interpolator::supported());
  auto in = Interpolator::make(640, 360, "mono");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_TRUE((*in)->has_tensor());
}

TEST_F(InterpolatorTest, ProfileNamesTheStagesTimed) {
  weights(constant_flow(0, 0, 0, 0, 0));
  auto in = make(320, 180, "mono");
  ASSERT_TRUE(in);
  // Profiling is read from the environment once; unset here, nothing is profiled.
  EXPECT_EQ(in->profile(), "");
  auto a = std::make_shared<const Picture>(coded(320, 180, ramp));
  ASSERT_TRUE(in->between(a, a, 0.5));
  EXPECT_EQ(in->profile(), "");
}

}  // namespace
}  // namespace sheenvale::interpolate
