// A stream with interpolation on, made by the pipeline from a title the fake companion serves,
// read back with ffprobe: the raised frame rate with continuous timestamps.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "nets/net_files.hpp"
#include "nets/rife_files.hpp"
#include "sheenvale/run/pipeline.hpp"
#include "sheenvale/title/stream_info.hpp"
#include "support/companion.hpp"
#include "support/files.hpp"
#include "support/stream_run.hpp"

namespace sheenvale {
namespace {

using namespace std::chrono_literals;
using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::TempDir;

class InterpolatedStream : public testing::NetFolderTest {
 protected:
  void SetUp() override {
    // The worker's log, read back for the run's count of in-between pictures.
    setenv("VORELAN_ENHANCE_LOG", (dir_.path() / "enhancer.log").c_str(), 1);
    NetFolderTest::SetUp();
  }
  TempDir clips_;
};

TEST_F(InterpolatedStream, PlaysAtTwiceTheSourceRate) {
  testing::write_rife(folder_ / "rife", testing::rife_specs(),
                      testing::constant_flow(0, 0, 0, 0, 0));
  const auto clip = clips_ / "a.mp4";
  // Half a second in quarter-second segments: the doubled rate must carry on across a
  // segment's end.
  make_fixture({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=24:duration=0.5", "-c:v", "libx264",
                "-pix_fmt", "yuv420p", clip.string()});
  testing::Companion companion;
  testing::serve_title(companion, clip, 0.5);
  auto loaded = testing::load_title(companion);
  ASSERT_TRUE(loaded);
  StreamInfo info = *loaded;
  // The plan's part: twice the source rate, in-between pictures on.
  info.interpolate = true;
  info.fps_num = 48;
  info.fps_den = 1;
  info.lay_out(0.25);
  ASSERT_EQ(info.frames, 24);
  ASSERT_EQ(info.segments, 2);

  // No measuring window closes: on a processor device the adapter would soon stop the
  // in-between pictures as too slow for real time.
  PipelineOptions options{1, 3, 0, "ultrafast"};
  options.window = std::chrono::milliseconds(3600 * 1000);
  Pipeline pipeline(options);
  RunKey key{"i_t"};
  key.fi = true;
  const auto file = testing::write_stream(pipeline, key, info, dir_.path() / "out.mp4",
                                          testing::kProcessorDeviceRun);
  ASSERT_FALSE(file.empty());

  auto r = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "packet=pts_time", "-of", "json", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto packets = nlohmann::json::parse(r.out)["packets"];
  ASSERT_EQ(packets.size(), 24u);
  std::vector<double> times;
  for (const auto& p : packets) times.push_back(std::stod(p["pts_time"].get<std::string>()));
  std::sort(times.begin(), times.end());
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_NEAR(times[i], static_cast<double>(i) / 48, 1e-3) << i;
  }
  auto rate = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=r_frame_rate", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(rate.out, "48/1\n");

  // The last segment is out before the run logs its counts and stops: wait for the stop.
  ASSERT_TRUE(keel::core::testing::eventually([&] { return !pipeline.status().running; }));
  // Every odd output time but the last lies between two source pictures.
  const std::string log = testing::read_file(dir_.path() / "enhancer.log");
  EXPECT_NE(log.find("(24 frames, 11 in-between, 0 repeated)"), std::string::npos) << log;
  // The run ended before a measuring window closed: the status has its counts from the end.
  EXPECT_EQ(pipeline.status().in_between, 11);
  EXPECT_EQ(pipeline.status().repeated, 0);
}

}  // namespace
}  // namespace sheenvale
