/*
 * Checks the upscale-and-HDR timing bench from its parts up to the finished command. The frame
 * count parser and the median helper are called directly with made-up words and timings, so their
 * results are exact. The fixture then fills a shader folder with generated networks and calls the
 * bench in process, for usage and failure texts. The last test starts the worker's executable,
 * where real timings vary, and so checks only the fixed text around them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include "hdr/agcm_reference.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "nets/net_files.hpp"
#include "sheenvale/bench/lift_bench.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::run_tool;

TEST(LiftBenchFrames, ADecimalWithAnOptionalSignElseForty) {
  // The whole word must be a number: a second sign, a leading space or a trailing letter gives 40,
  // as does 99999999999, which is too large for a 32-bit int. Zero and negative counts come back
  // unchanged.
  const std::pair<const char*, int> cases[] = {
      {"3", 3},   {"+3", 3},   {"-2", -2}, {"0", 0},    {"x", 40},          {"", 40},
      {"3x", 40}, {"++3", 40}, {" 3", 40}, {"1.5", 40}, {"99999999999", 40}};
  for (auto [word, frames] : cases) EXPECT_EQ(lift_bench_frames(word), frames) << word;
}

TEST(LiftBenchMedian, FiveWarmUpsThenTheMiddleOfTheKept) {
  // Three pictures: one untimed call, eight timed ones, the last three kept.
  std::vector<double> given = {100, 90, 80, 70, 60, 50, 7, 3, 5};
  // Both counts the calls and picks the next timing; at() throws on a call past the end of the
  // list.
  std::size_t calls = 0;
  auto median = lift_bench_median(
      3, [&]() -> tl::expected<double, EnhanceError> { return given.at(calls++); });
  ASSERT_TRUE(median);
  EXPECT_EQ(calls, 9u);
  // The kept timings 7, 3 and 5 sort to 3, 5, 7, so the middle is 5; the slow early ones, 100 down
  // to 50, leave no trace.
  EXPECT_EQ(*median, 5);
  // Below one picture still times one.
  calls = 0;
  // One untimed call and five warm-ups use up the 1s, so 9 is the only timing kept.
  given = {1, 1, 1, 1, 1, 1, 9};
  EXPECT_EQ(lift_bench_median(
                0, [&]() -> tl::expected<double, EnhanceError> { return given.at(calls++); })
                .value(),
            9);
  EXPECT_EQ(calls, 7u);
  // An error from the timed call comes back in place of a median, its text unchanged.
  auto failed = lift_bench_median(3, [&]() -> tl::expected<double, EnhanceError> {
    return tl::make_unexpected(EnhanceError("No command buffer."));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "No command buffer.");
}

// The bench as the worker's command line runs it, over a shader folder with a generated
// upscaler network and a generated automatic HDR model.
class LiftBench : public testing::NetFolderTest {
 protected:
  void SetUp() override {
    NetFolderTest::SetUp();
    testing::write_upscaler(folder_ / "vsr", "neural-low",
                            testing::unet_specs(16, {4, 4, 4, 4, 4}, 4, 48),
                            testing::seeded_fill(3, 0.05f));
    testing::write_model(folder_ / "lutg", "lutg", testing::generated_model(false));
  }
  // Returns the exit status and all the text printed, standard output first and then errors, so a
  // test can compare both at once. The rewind is needed because the bench leaves each file
  // positioned at its end.
  std::pair<int, std::string> bench(const std::vector<std::string>& words) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = lift_bench(words, out, err);
    std::string text;
    for (std::FILE* f : {out, err}) {
      std::rewind(f);
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return {status, text};
  }
};

TEST_F(LiftBench, TooFewWordsOrNoShaderFolderPrintTheUsage) {
  const std::string usage = "usage: --lift-bench <network> <ane|tensor> <hdr folder> [frames]\n";
  EXPECT_EQ(bench({"neural-low", "tensor"}), std::make_pair(2, usage));
  // Three words are enough, so status 2 now comes from the missing folder and not from the word
  // count.
  unsetenv("VORELAN_SHADER_DIR");
  // No folder beside the test program either.
  EXPECT_EQ(bench({"neural-low", "tensor", "lutg"}).first, 2);
}

TEST_F(LiftBench, MakingEitherStageFailsWithItsText) {
  auto [status, text] = bench({"neural-low", "tensor", "nothing", "3"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(text, "lift bench: agcm.json cannot be read: No such file or directory.\n");
  std::tie(status, text) = bench({"neural-low", "ane", "lutg"});
  EXPECT_EQ(status, 1);
  // Only the start of the message is compared; rfind from position 0 matches nowhere else.
  EXPECT_EQ(text.rfind("lift bench: The Neural Engine is not available", 0), 0u) << text;
}

TEST_F(LiftBench, TheWorkerTimesBothWaysAndTheyGiveTheSamePicture) {
  // Some thirty 4K pictures through the processor's Vulkan device take a while.
  keel::core::testing::ToolOptions options;
  options.time_limit = testing::kProcessorDeviceRun;
  auto run =
      run_tool({SHEENVALE_EXE, "--lift-bench", "neural-low", "tensor", "lutg", "1"}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("neural-low on tensor + lutg, 1080p to 4K: one after the other ", 0), 0u)
      << run.out;
  EXPECT_NE(run.out.find(" ms a frame, beside "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("; same picture: yes\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace sheenvale
