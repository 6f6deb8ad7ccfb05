#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/run/pipeline.hpp"
#include "support/companion.hpp"
#include "support/stream_run.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::TempDir;

// A dark 2 s title at 24 fps (luma about code 172 of 10 bits, a floor near 0.12) served by a
// fake companion, made at its own size.
class BlacksStream : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VORELAN_GPU_ALLOW_CPU", "1", 1);
    setenv("VORELAN_ENHANCE_LOG", (dir_ / "enhancer.log").c_str(), 1);
    make_fixture({"-f", "lavfi", "-i", "color=c=0x202020:size=160x96:rate=24:duration=2", "-c:v",
                  "libx264", "-pix_fmt", "yuv420p", (dir_ / "a.mp4").string()});
    testing::serve_title(companion_, dir_ / "a.mp4", 2);
  }

  // The whole stream in one file; empty when it could not be made.
  std::filesystem::path make_stream(Pipeline& pipeline, bool blacks, const std::string& name) {
    auto loaded = testing::load_title(companion_);
    if (!loaded) return {};
    StreamInfo info = *loaded;
    info.blacks = blacks;
    RunKey key{"i_t"};
    key.blacks = blacks;
    auto file = testing::write_stream(pipeline, key, info, dir_ / (name + ".mp4"));
    if (!file.empty()) {
      EXPECT_EQ(pipeline.status().run_error, "");
    }
    return file;
  }

  // The highest luma of each picture, in 10-bit codes.
  std::vector<int> highest_luma(const std::filesystem::path& file) {
    auto stats = run_tool({"ffprobe", "-v", "error", "-f", "lavfi", "-i",
                           "movie=" + file.string() + ",signalstats", "-show_entries",
                           "frame_tags=lavfi.signalstats.YMAX", "-of", "json"});
    EXPECT_EQ(stats.exit_code, 0) << stats.err;
    std::vector<int> highest;
    const auto parsed = nlohmann::json::parse(stats.out);
    for (const auto& f : parsed["frames"]) {
      highest.push_back(std::stoi(f["tags"]["lavfi.signalstats.YMAX"].get<std::string>()));
    }
    return highest;
  }

  TempDir dir_;
  testing::Companion companion_;
};

TEST_F(BlacksStream, AStreamWithBlacksPlaysToTheEndWithItsFloorPulledDown) {
  Pipeline pipeline(PipelineOptions{1, 3, 0, "ultrafast"});
  auto plain = make_stream(pipeline, false, "plain");
  ASSERT_FALSE(plain.empty());
  auto deepened = make_stream(pipeline, true, "blacks");
  ASSERT_FALSE(deepened.empty());
  // The status reads what the filter measured: a dark grey floor and a lift to bring it down.
  const RunStatus measured = pipeline.status();
  ASSERT_TRUE(measured.black_floor);
  EXPECT_GT(*measured.black_floor, 0.0);
  EXPECT_LT(*measured.black_floor, 0.15);
  EXPECT_GT(measured.black_lift, 0.0);

  auto decode = run_tool({"ffmpeg", "-v", "error", "-i", deepened.string(), "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
  EXPECT_EQ(decode.err, "");
  const auto before = highest_luma(plain);
  const auto after = highest_luma(deepened);
  ASSERT_EQ(before.size(), 48u);
  ASSERT_EQ(after.size(), 48u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    // The grey sits near code 172; the first picture's floor is taken at once, and the curve
    // pulls it to about code 82.
    EXPECT_GE(before[i], 165) << i;
    EXPECT_LE(after[i], 100) << i;
  }

  // A later run without the filter is left alone again, and the status shows no floor.
  auto again = make_stream(pipeline, false, "again");
  ASSERT_FALSE(again.empty());
  EXPECT_GE(highest_luma(again).front(), 165);
  EXPECT_FALSE(pipeline.status().black_floor);
  EXPECT_EQ(pipeline.status().black_lift, 0);
}

}  // namespace
}  // namespace sheenvale
