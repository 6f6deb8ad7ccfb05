/*
 * Tests the parts of the bench that need no files or child processes: reading sizes, arguments and
 * the overlap in a method word, the quality figures, and the refusals of bench_scaler. The inputs
 * are small enough for each expected value to be worked out by hand.
 */
#include "sheenvale/bench/upscaler_bench.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sheenvale {
namespace {

TEST(BenchSize, ReadsWidthAndHeightWithEitherX) {
  struct Case {
    std::string text;
    std::optional<std::pair<int, int>> size;
  };
  // Empty pieces around an x are skipped, so "1920xx1080" and "x64x32" still give two numbers,
  // while one or three numbers are refused. "0x0", "101x99" and "32768x16" do split into two
  // numbers and are refused for their values.
  for (const Case& c : std::vector<Case>{{"1920x1080", std::pair{1920, 1080}},
                                         {"1920X1080", std::pair{1920, 1080}},
                                         {"1920xx1080", std::pair{1920, 1080}},
                                         {"x64x32", std::pair{64, 32}},
                                         {"1920", std::nullopt},
                                         {"1920x1080x720", std::nullopt},
                                         {"widexhigh", std::nullopt},
                                         {"0x0", std::nullopt},
                                         {"101x99", std::nullopt},
                                         {"32768x16", std::nullopt}}) {
    EXPECT_EQ(parse_bench_size(c.text), c.size) << c.text;
  }
}

TEST(BenchArguments, DefaultsAndUsageErrors) {
  // Empty names between commas are dropped, leaving two methods. Names are not looked up at this
  // stage; an unknown one fails later, when its turn in the bench comes.
  auto a = parse_bench_args({"bilinear,,ravu,", "64x32", "128X64", "still.png"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->methods, (std::vector<std::string>{"bilinear", "ravu"}));
  EXPECT_EQ(a->in_width, 64);
  EXPECT_EQ(a->out_height, 64);
  EXPECT_EQ(a->image, "still.png");
  EXPECT_EQ(a->frames, 120);
  EXPECT_FALSE(a->png_dir);

  // A frame count that is no number falls back to 120, while "0" and "-3" below are numbers and
  // are refused. The PNG folder is the sixth word, so it can be given only after a frame word.
  auto b = parse_bench_args({"bicubic", "64x32", "128x64", "still.png", "lots", "out"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->frames, 120);
  EXPECT_EQ(b->png_dir, std::filesystem::path("out"));
  EXPECT_EQ(parse_bench_args({"bicubic", "64x32", "128x64", "still.png", "7"})->frames, 7);

  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"bicubic", "64x32", "128x64"},
                                             {",,", "64x32", "128x64", "still.png"},
                                             {"", "64x32", "128x64", "still.png"},
                                             {"bicubic", "64", "128x64", "still.png"},
                                             {"bicubic", "64x32", "128x64", "still.png", "0"},
                                             {"bicubic", "64x32", "128x64", "still.png", "-3"}}) {
    EXPECT_FALSE(parse_bench_args(bad)) << bad[0] << " " << bad[1];
  }
}

TEST(BenchOverlap, TakesTheNumberAfterTheO) {
  // 16 is the overlap when the word names none, and also when no number follows the "o".
  EXPECT_EQ(tiled_overlap("vt-ll2"), 16);
  EXPECT_EQ(tiled_overlap("vt-ll2-o32"), 32);
  EXPECT_EQ(tiled_overlap("vt-ll2-o"), 16);
  EXPECT_EQ(tiled_overlap("vt-ll2-owide"), 16);
}

TEST(BenchQuality, IdenticalPicturesAndSmallPictures) {
  std::vector<double> a(16 * 16);
  // The pattern repeats every 23 samples and a row has 16, so neighbouring rows differ: row 0
  // starts at 0/23 and row 1 at 16/23. All values stay below 1.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(i % 23) / 23;
  // Without any error the PSNR would be infinite; 120 is the finite figure given instead.
  EXPECT_DOUBLE_EQ(psnr(a, a), 120);
  EXPECT_NEAR(ssim(a, a, 16, 16), 1, 1e-12);
  std::vector<double> b = a;
  // A step of 0.1 alone would give 20 dB against a peak of 1. The two highest levels, 21/23 and
  // 22/23, stop at 1 and so change less, which lifts the figure to about 20.2, still under 21.
  for (double& v : b) v = std::min(v + 0.1, 1.0);
  EXPECT_LT(psnr(a, b), 21);
  EXPECT_LT(ssim(a, b, 16, 16), 1);
  // No 8 × 8 window fits: the sum of none divided by one.
  EXPECT_EQ(ssim(a, a, 16, 4), 0);
}

TEST(BenchScalerWords, TheTiledScalerIsNotAvailableHere) {
  // 64x32 to 128x64 is exactly twice the size, so the refusal comes from the missing scaler and
  // not from the ratio.
  for (const std::string word : {"vt-ll2", "vt-ll2-o32"}) {
    auto made = bench_scaler(word, 64, 32, 128, 64);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "VTLowLatencySuperResolutionScaler is not supported here.");
  }
  // Only the width is off here, 100 where 128 is needed. The message names the ratio, so that is
  // checked before support for the scaler.
  auto odd = bench_scaler("vt-ll2", 64, 32, 100, 64);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "The low-latency scaler is benched at exactly 2x.");
}

}  // namespace
}  // namespace sheenvale
