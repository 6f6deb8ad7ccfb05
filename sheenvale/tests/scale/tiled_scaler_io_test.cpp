/*
 * Runs the tiled 2x scaler on a real GPU device, with a test frame processor that copies each
 * texel into a 2 x 2 block, so the correct output can be computed on the CPU. A fixture builds the
 * processor and hands it over to VTTiledScaler::make, which from then on decides when it is
 * started, fed and stopped. Since the test no longer holds the processor, it watches it through a
 * record of counters that both share. The tests cover pixel results, timing in waited and
 * pipelined mode, release, and the reasons for which creation is refused.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

#include "sheenvale/gpu/device.hpp"
#include "sheenvale/scale/tiled_scaler.hpp"

namespace sheenvale {
namespace {

// Each 8-bit texel copied into a 2 × 2 block: a frame processor whose result is known.
constexpr const char* kDouble = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(binding = 0, TARGET_FORMAT) uniform writeonly image2D dst;
layout(binding = 1) uniform sampler2D src;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(dst)))) return;
  imageStore(dst, p, texelFetch(src, p / 2, 0));
}
)";

// Shared by the fixture and its processors through a shared_ptr, so the counts can still be read
// after a scaler has destroyed its processor.
struct Calls {
  int started = 0;
  int stopped = 0;
  int tiles = 0;
  std::vector<double> pts;
};

// Ignores the tile size in its answers: limits, factors and the 420v offer are the same for
// whatever size is asked. Tests change the public fields before moving the processor into make,
// because they have no access to it afterwards.
class DoublingProcessor final : public SuperResolutionProcessor {
 public:
  DoublingProcessor(std::shared_ptr<Calls> calls, TileLimits limits)
      : calls_(std::move(calls)), limits_(limits) {}
  // Left unset, factors() answers {1, 2}, which contains the 2 that creation needs.
  std::optional<std::vector<int>> offered_factors;
  bool offered_420v = true;

  bool supported() const override { return true; }
  std::optional<TileLimits> limits() const override { return limits_; }
  std::vector<int> factors(int, int) const override {
    return offered_factors.value_or(std::vector<int>{1, 2});
  }
  bool offers_420v(int, int) const override { return offered_420v; }
  // Builds the same shader twice, because the storage image format is fixed when the GLSL is
  // compiled: r8 for luma, rg8 for the two chroma channels. A failure returns early, so started
  // counts only starts that built both pipelines.
  tl::expected<void, EnhanceError> start(int, int) override {
    auto device = gpu::Device::shared();
    if (!device) return tl::make_unexpected(device.error());
    for (auto [target, format] : {std::pair{&luma_, "r8"}, std::pair{&chroma_, "rg8"}}) {
      auto spirv = gpu::compile_glsl(kDouble, "double.comp", {{"TARGET_FORMAT", format}});
      if (!spirv) return tl::make_unexpected(EnhanceError(spirv.error()));
      // The 16, 16 has to agree with the 16 given to groups_for in encode; a smaller local size
      // here would leave part of the target unwritten.
      auto pipeline = gpu::Pipeline::make(*device, *spirv, gpu::Layout{1, 0}, 16, 16);
      if (!pipeline) return tl::make_unexpected(pipeline.error());
      *target = std::move(*pipeline);
    }
    calls_->started += 1;
    return {};
  }
  // Records one dispatch for luma and one for chroma into the caller's commands and submits
  // nothing itself. It uses the pipelines made in start, so start has to succeed first.
  tl::expected<void, EnhanceError> encode(gpu::Commands& commands, const gpu::Image& sl,
                                          const gpu::Image& sc, const gpu::Image& dl,
                                          const gpu::Image& dc, double pts) override {
    // Counted before the dispatches, so a tile whose encoding fails is included.
    calls_->tiles += 1;
    calls_->pts.push_back(pts);
    for (auto [pipeline, from, to] :
         {std::tuple{luma_.get(), &sl, &dl}, std::tuple{chroma_.get(), &sc, &dc}}) {
      const gpu::Image* inputs[] = {from};
      // The group count follows the target, not the source: a 48x32 tile has a 96x64 luma target
      // and takes 6 by 4 groups. The bounds check in the shader covers targets that are not a
      // multiple of 16.
      auto done = commands.dispatch(*pipeline, *to, inputs, {}, gpu::groups_for(to->width(), 16),
                                    gpu::groups_for(to->height(), 16));
      if (!done) return done;
    }
    return {};
  }
  void stop() override { calls_->stopped += 1; }

 private:
  std::shared_ptr<Calls> calls_;
  TileLimits limits_;
  // Both stay empty until start fills them.
  std::unique_ptr<gpu::Pipeline> luma_, chroma_;
};

class VTTiledScalerTest : public ::testing::Test {
 protected:
  // SetUp runs before the test body, so the variable is in place before the test first asks for
  // the shared device. The last argument replaces a value that is already set.
  void SetUp() override { setenv("VORELAN_GPU_ALLOW_CPU", "1", 1); }
  std::unique_ptr<DoublingProcessor> processor(TileLimits limits) {
    return std::make_unique<DoublingProcessor>(calls_, limits);
  }
  // GoogleTest makes a new fixture object for each test, so the counts begin at zero every time.
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

// A picture whose 10-bit codes differ from pixel to pixel and do not sit on 8-bit steps.
Picture pattern(int w, int h) {
  Picture p = Picture::blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Codes run from 64 to 940 and sit in the top ten bits of the sample. At x = 1, y = 0 the
      // code is 64 + 37 = 101, stored as 101 << 6 = 6464; 101 is not a multiple of 4, so the trip
      // through 8 bits changes it.
      p.luma[static_cast<std::size_t>(y) * w + x] =
          static_cast<std::uint16_t>((64 + (x * 37 + y * 11) % 877) << 6);
    }
  }
  for (std::size_t i = 0; i < p.chroma.size(); ++i) {
    p.chroma[i] = static_cast<std::uint16_t>((64 + (i * 53) % 897) << 6);
  }
  return p;
}

// The 10-bit code made 8-bit and back.
int through_eight(std::uint16_t sample) {
  // The processor works on 8-bit planes, so expected values must lose the same precision. Code 101
  // gives 25.25, rounds to 25 and returns as 100; code 1023 would round to 256, hence the cap at
  // 255, which returns 1020.
  int code = sample >> 6;
  return std::min(static_cast<int>(std::lround(code / 4.0)), 255) * 4;
}

TEST_F(VTTiledScalerTest, EveryTileIsCroppedDoubledAndItsCoreWrittenBack) {
  // Sized to force a split both ways. Two columns would need 48 + 2 * 4 = 56, rounded up to 64,
  // over the side limit of 48; three need 32 + 8 = 40, rounded to 48. Two rows would be 48 high,
  // and 48 * 48 = 2304 exceeds the 1536 pixels allowed; three rows round up to 32.
  const TileLimits limits{48, 48 * 32};
  auto scaler = VTTiledScaler::make(96, 64, 192, 128, 4, processor(limits));
  ASSERT_TRUE(scaler) << scaler.error().text();
  EXPECT_EQ((*scaler)->description(), "VT low-latency 2x, 3x3 tiles of 48x32, overlap 4");
  EXPECT_EQ(calls_->started, 1);
  const Picture in = pattern(96, 64);
  auto out = (*scaler)->scale(in);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ((*out)->width, 192);
  ASSERT_EQ((*out)->height, 128);
  EXPECT_EQ(calls_->tiles, 9);
  int wrong = 0;
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 192; ++x) {
      // Output pixel (x, y) must come from input pixel (x / 2, y / 2), wherever the tile borders
      // fall. A tile pasted at the wrong offset, or a border taken from outside its core, shows up
      // as a mismatch.
      int want = through_eight(in.luma[static_cast<std::size_t>(y / 2) * 96 + x / 2]);
      int got = (*out)->luma[static_cast<std::size_t>(y) * 192 + x] >> 6;
      // Mismatches are summed and checked once, so a broken plane gives one failure instead of
      // thousands.
      wrong += want != got;
    }
  }
  EXPECT_EQ(wrong, 0);
  wrong = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      for (int c = 0; c < 2; ++c) {
        // Chroma has half the luma size and interleaves its two channels: 48 pairs a row going in,
        // 96 coming out. For x = 3, y = 2, c = 1 the input index is (1 * 48 + 1) * 2 + 1 = 99 and
        // the output index is (2 * 96 + 3) * 2 + 1 = 391.
        int want = through_eight(in.chroma[(static_cast<std::size_t>(y / 2) * 48 + x / 2) * 2 + c]);
        int got = (*out)->chroma[(static_cast<std::size_t>(y) * 96 + x) * 2 + c] >> 6;
        wrong += want != got;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // Every tile of one picture has that picture's time: frame count / 600 s.
  EXPECT_DOUBLE_EQ(calls_->pts.front(), 1.0 / 600);
  EXPECT_DOUBLE_EQ(calls_->pts.back(), 1.0 / 600);
}

TEST_F(VTTiledScalerTest, TimesWaitedCallsAndDrainsQueuedOnes) {
  // Both sides are multiples of 16 and far below the limits, so the picture needs no split.
  auto scaler = VTTiledScaler::make(64, 32, 128, 64, 0, processor(TileLimits{4096, 1 << 24}));
  ASSERT_TRUE(scaler) << scaler.error().text();
  const Picture in = pattern(64, 32);
  ASSERT_TRUE((*scaler)->scale(in));
  // Reading the times also clears them; the zero check further down depends on this call.
  auto [gpu, wall] = (*scaler)->take_both();
  // The GPU time may be reported as zero, while the wall time of a waited call must be above it.
  EXPECT_GE(gpu, 0);
  EXPECT_GT(wall, 0);
  (*scaler)->set_pipelined(true);
  auto queued = (*scaler)->scale(in);
  ASSERT_TRUE(queued);
  // In pipelined mode scale can return before its picture is filled, so the samples of queued are
  // read only after this drain.
  ASSERT_TRUE((*scaler)->drain());
  (*scaler)->set_pipelined(false);
  // Zero for both shows two things: the first call's times were cleared when taken, and the
  // pipelined call added none.
  EXPECT_EQ((*scaler)->take_both(), (std::pair<double, double>{0, 0}));
  EXPECT_EQ((*queued)->luma[0] >> 6, through_eight(in.luma[0]));
  EXPECT_EQ((*queued)->luma.back() >> 6, through_eight(in.luma.back()));
  // A picture of the wrong size must be refused without harming the scaler; the last line of the
  // test scales a correct one again.
  auto wrong_size = (*scaler)->scale(pattern(32, 32));
  ASSERT_FALSE(wrong_size);
  EXPECT_EQ(wrong_size.error().text(), "The upscaler takes 64x32 pictures, not 32x32.");
  EXPECT_TRUE((*scaler)->scale(in));
}

TEST_F(VTTiledScalerTest, ReleasingTheScalerStopsTheProcessor) {
  {
    // The inner scope destroys the scaler, and with it the processor, before the counts are
    // checked. The fixture's own pointer keeps the counts alive.
    auto scaler = VTTiledScaler::make(64, 32, 128, 64, 0, processor(TileLimits{4096, 1 << 24}));
    ASSERT_TRUE(scaler) << scaler.error().text();
    EXPECT_EQ(calls_->stopped, 0);
  }
  EXPECT_EQ(calls_->started, 1);
  EXPECT_EQ(calls_->stopped, 1);
}

TEST_F(VTTiledScalerTest, WhatTheProcessorDoesNotOfferEndsCreation) {
  // A largest side of 0 is treated as having no limits at all, even though the pixel limit is set.
  auto without_limits = processor(TileLimits{0, 1 << 24});
  auto a = VTTiledScaler::make(1920, 1080, 3840, 2160, 16, std::move(without_limits));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "No 2x limits reported.");

  auto no_double = processor(TileLimits{4096, 1 << 24});
  no_double->offered_factors = std::vector<int>{1, 4};
  auto b = VTTiledScaler::make(1920, 1080, 3840, 2160, 16, std::move(no_double));
  ASSERT_FALSE(b);
  // The tile size in the text shows that the plan is made before the factors are asked for: 1080
  // rows in two bands give 540 + 2 * 16 = 572, rounded up to 576.
  EXPECT_EQ(b.error().text(), "No 2x factor for 1920x576 tiles.");

  auto no_420v = processor(TileLimits{4096, 1 << 24});
  no_420v->offered_420v = false;
  auto c = VTTiledScaler::make(1920, 1080, 3840, 2160, 16, std::move(no_420v));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "The configuration does not offer 420v.");

  // Even a 16-row tile of full width holds 1920 * 16 = 30720 pixels, far over 1000, so adding rows
  // cannot help.
  auto d = VTTiledScaler::make(1920, 1080, 3840, 2160, 16, processor(TileLimits{4096, 1000}));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "No tile height fits.");
  // Covers all four refusals above: each must come before the processor is started.
  EXPECT_EQ(calls_->started, 0);
}

}  // namespace
}  // namespace sheenvale
