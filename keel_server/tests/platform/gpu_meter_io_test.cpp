// GPU readings: the tool's line form, the averaging window, and the sampler over a fake
// nvidia-smi script (a missing tool, a tool that writes readings and ends, one that writes an
// endless line).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/platform/gpu_meter.hpp"

namespace keel::server::platform {
namespace {

using namespace std::chrono_literals;
using Instant = GpuMeter::Instant;

TEST(Usage, ParsesFiveFiniteNumbersWithTotalAboveZero) {
  // The first three fields are percentages stored as fractions, so 37 becomes 0.37. The two memory
  // fields are kept as they are, and spaces around a field are ignored.
  EXPECT_EQ(Usage::parse("37, 12, 0, 2048, 8192"), (Usage{0.37, 0.12, 0.0, 2048, 8192}));
  EXPECT_EQ(Usage::parse(" 100 ,0,5 , 1.5,  24576 "), (Usage{1.0, 0.0, 0.05, 1.5, 24576}));
  // The rows cover a zero total, too few and too many fields, text, an empty field, and inf and
  // nan, which a number parser may well accept.
  for (const char* bad : {"37, 12, 0, 2048, 0", "37, 12, 0, 2048", "37, 12, 0, 2048, 8192, 1", "",
                          "a,b,c,d,e", "[N/A], 12, 0, 2048, 8192", "inf, 12, 0, 2048, 8192",
                          "nan, 1, 1, 1, 1", "37, 12, 0, 2048, inf", "37,,0,2048,8192"}) {
    EXPECT_FALSE(Usage::parse(bad)) << bad;
  }
  EXPECT_FALSE(Usage::parse(std::string(GpuMeter::kMaxLine + 1, '1')));
}

TEST(GpuMeter, AverageNeedsTwoThirdsOfTheWindow) {
  // start() is not called here, so the missing path does not matter; readings go in through
  // record() with made-up times.
  GpuMeter m("/nonexistent/nvidia-smi");
  const Instant now = Instant{} + 1000s;
  // Six readings aged 0 to 5 seconds fall short: two thirds of a 10 s window is 6.67, so seven are
  // needed.
  for (int i = 0; i < 6; ++i)
    m.record(now - std::chrono::seconds(i), {0.5, 0.1, 0.0, 100.0 + i, 8000});
  // At 30 s old this lies outside the window. If it counted, it would be the seventh reading and
  // its large values would spoil the results.
  m.record(now - 30s, {1.0, 1.0, 1.0, 9999, 1});
  EXPECT_FALSE(m.average(10s, now));
  m.record(now + 2s, {0.5, 0.1, 0.0, 50, 9000});  // stamped after now: age 0
  const auto avg = m.average(10s, now);
  ASSERT_TRUE(avg);
  EXPECT_DOUBLE_EQ(avg->compute, 0.5);
  // Memory in use is the window's peak, not its mean: the seven values run from 100 to 105 plus
  // 50, and their mean would be 95.
  EXPECT_DOUBLE_EQ(avg->memory_used_mb, 105);
  EXPECT_DOUBLE_EQ(avg->memory_total_mb, 9000);
}

TEST(GpuMeter, KeepsTheLastSixtyReadings) {
  GpuMeter m("/nonexistent/nvidia-smi");
  const Instant now = Instant{} + 1000s;
  // Two thirds of 90 s is 60, exactly the number of readings kept, so storing fewer would leave no
  // average at all.
  for (int i = 0; i < 100; ++i) m.record(now, {static_cast<double>(i) / 100, 0, 0, 1, 1});
  const auto avg = m.average(90s, now);
  ASSERT_TRUE(avg);
  EXPECT_NEAR(avg->compute, (40 + 99) / 2.0 / 100, 1e-9);  // readings 40..99
}

class FakeTool : public ::testing::Test {
 protected:
  std::string script(const std::string& body) {
    const auto p = dir.path() / "nvidia-smi";
    // The temporary stream is closed at the end of this statement, before the script is run; Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  // Polls for up to 200 x 20 ms, about 4 s, then looks one last time.
  static bool wait_until(const std::function<bool()>& f) {
    for (int i = 0; i < 200; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }
  core::testing::TempDir dir{"keel-gpu-"};
};

TEST_F(FakeTool, ReadsTheToolsLinesAndStartsOnce) {
  // The arguments are checked: a wrong argument list yields no readings.
  const auto tool = script(
      "[ \"$1 $3 $4 $5\" = \"--id=0 --format=csv,noheader,nounits -lms 1000\" ] || exit 9\n"
      "for i in 1 2 3 4 5 6 7 8; do echo \"40, 10, 5, 1024, 8192\"; done\n"
      "echo 'garbage line'\necho '1, 2, 3, 4, 0'\n");
  core::testing::CapturedLog log;
  GpuMeter m(tool);
  m.start();
  m.start();
  // Once sampling() turns false the tool has ended, so the readings and the log can be checked.
  ASSERT_TRUE(wait_until([&] { return !m.sampling(); }));
  // The eight good lines pass the seven that a 10 s window needs. The garbage line and the one
  // with a zero total must be skipped, or compute would not be 0.40.
  const auto avg = m.average(10s, std::chrono::steady_clock::now());
  ASSERT_TRUE(avg);
  EXPECT_DOUBLE_EQ(avg->compute, 0.40);
  EXPECT_DOUBLE_EQ(avg->decoder, 0.05);
  EXPECT_TRUE(log.text().find("nvidia-smi stopped: the capacity check uses its fixed rule") !=
              std::string::npos);
}

TEST_F(FakeTool, MissingToolLogsOnceAndStaysEmpty) {
  core::testing::CapturedLog log;
  GpuMeter m((dir.path() / "absent").string());
  m.start();
  ASSERT_TRUE(wait_until([&] { return !m.sampling(); }));
  EXPECT_TRUE(
      log.text().find("nvidia-smi is not available: the capacity check uses its fixed rule") !=
      std::string::npos);
  // A 1 s window needs a single reading, so an empty result shows that none was stored.
  EXPECT_FALSE(m.average(1s, std::chrono::steady_clock::now()));
}

TEST_F(FakeTool, AnEndlessLineStopsTheSampler) {
  // printf adds no newline, so the second line grows until it passes the length limit.
  const auto tool = script("echo '1, 2, 3, 4, 5'\nwhile :; do printf 1111111111; done\n");
  GpuMeter m(tool);
  m.start();
  ASSERT_TRUE(wait_until([&] { return !m.sampling(); }));
  // The reading before the endless line was kept; the tool itself was ended.
  EXPECT_TRUE(m.average(1s, std::chrono::steady_clock::now()).has_value());
}

TEST_F(FakeTool, DestroyingTheMeterStopsAToolThatRunsOn) {
  const auto tool = script("while :; do echo '1, 2, 3, 4, 5'; sleep 0.05; done\n");
  auto m = std::make_unique<GpuMeter>(tool);
  m->start();
  // Waiting for a reading makes sure the tool is really running when the meter is destroyed.
  ASSERT_TRUE(
      wait_until([&] { return m->average(0.1s, std::chrono::steady_clock::now()).has_value(); }));
  m.reset();  // must not hang
}

}  // namespace
}  // namespace keel::server::platform
