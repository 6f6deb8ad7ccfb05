// frame_args with the real ffmpeg: one W × H gray frame on standard output.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "keel/jobs/probe/frame_args.hpp"
#include "keel/jobs/process/capture.hpp"
#include "probe/media_fixtures.hpp"

namespace keel::jobs {
namespace {

using jobs::testing::TempDir;

TEST(FrameArgsIo, OneGrayFrameOfTheAskedSize) {
  TempDir dir;
  // A name that would be an option or a protocol if ffmpeg were given it bare.
  const auto video = dir / "-i http:x.mkv";
  jobs::testing::make_fixture({"-f", "lavfi", "-i", "testsrc2=size=320x160:rate=25:duration=2",
                               "-c:v", "libx264", "-preset", "ultrafast",
                               "file:" + video.string()});
  struct Case {
    std::uint32_t w, h;
    double t;
  };
  for (const Case& c : {Case{256, 128, 0.25}, Case{128, 256, 1.0}, Case{512, 128, 1.75}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    process::RunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto r = process::capture(
        process::Command{"ffmpeg", frame_args(video, c.t, c.w, c.h), std::nullopt, std::nullopt},
        options);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->status.success()) << r->stderr_bytes;
    EXPECT_EQ(r->stderr_bytes, "");
    ASSERT_EQ(r->stdout_bytes.size(), gray_frame_bytes(c.w, c.h));
    // A test picture, not a flat field.
    std::set<unsigned char> values(r->stdout_bytes.begin(), r->stdout_bytes.end());
    EXPECT_GT(values.size(), 16u);
  }
}

TEST(FrameArgsIo, MissingInputFailsWithoutOutput) {
  TempDir dir;
  auto r = process::capture(
      process::Command{"ffmpeg", frame_args(dir / "none.mkv", 0, 8, 8), std::nullopt, std::nullopt},
      {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->stdout_bytes, "");
}

}  // namespace
}  // namespace keel::jobs
