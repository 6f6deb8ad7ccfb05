/*
 * Checks the command-line mode that makes an in-between picture from two raw NV12 files, from byte
 * conversion up to the finished program. Refusals run in this process through check(), which
 * returns the exit code and report text; the full run starts the built program after writing
 * synthetic weights to the test's net folder. Exit code 2 goes with the usage text, 1 with a
 * missing network and 0 with a written picture.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "keel/core/testing/run_tool.hpp"
#include "nets/net_files.hpp"
#include "nets/rife_files.hpp"
#include "sheenvale/interpolate/interpolate_check.hpp"

namespace sheenvale::interpolate {
namespace {

using keel::core::testing::run_tool;
using keel::core::testing::StderrMode;
using keel::core::testing::ToolOptions;

const std::string kUsage =
    "usage: --interpolate-file <a.nv12> <b.nv12> <width> <height> <out.nv12> [mono|sbs|ou] "
    "[time]\n";

// Raw 8-bit NV12 of `w` × `h`: luma `y(x, row)`, chroma a constant pair.
std::string nv12(int w, int h, const std::function<int(int, int)>& y) {
  std::string bytes;
  for (int row = 0; row < h; ++row) {
    for (int x = 0; x < w; ++x) bytes.push_back(static_cast<char>(y(x, row)));
  }
  for (int row = 0; row < h / 2; ++row) {
    for (int x = 0; x < w; ++x) bytes.push_back(static_cast<char>(x % 2 == 0 ? 120 : 136));
  }
  return bytes;
}

class InterpolateCheckTest : public testing::NetFolderTest {
 protected:
  // Runs the mode in this process; its report lines.
  std::pair<int, std::string> check(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    const int code = interpolate_check(args, out);
    // Writing left the position at the end of the text; reading needs it back at the start.
    std::rewind(out);
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    std::fclose(out);
    return {code, text};
  }
  std::string path(const char* name) { return (dir_.path() / name).string(); }
};

TEST(Nv12, SamplesRoundToBytes) {
  struct Case {
    std::uint16_t sample;
    int byte;
  };
  // Rounds to the nearest 256 and stops at 255: 65151 + 128 is just under 255 × 256 and gives 254,
  // while 65535 would round up to 256 without the cap.
  for (const Case& c : {Case{65535, 255}, Case{65152, 255}, Case{65151, 254}, Case{127, 0},
                        Case{128, 1}, Case{0, 0}, Case{256 * 7, 7}}) {
    EXPECT_EQ(nv12_byte(c.sample), c.byte) << c.sample;
  }
}

TEST(Nv12, OddHeightReadsAndWritesWholeChromaRows) {
  // 4 × 3: 12 luma bytes and one chroma row of 4; a longer file's extra bytes are ignored.
  std::string bytes = "abcdefghijklWXYZ+extra";
  auto p = nv12_picture(bytes, 4, 3);
  ASSERT_TRUE(p);
  // A file byte becomes the high byte of the 16-bit sample, so a round trip returns it unchanged.
  EXPECT_EQ(p->luma[0], 'a' << 8);
  EXPECT_EQ(p->chroma.size(), 4u);
  EXPECT_EQ(p->chroma[3], 'Z' << 8);
  EXPECT_EQ(nv12_bytes(*p), "abcdefghijklWXYZ");
  EXPECT_FALSE(nv12_picture(bytes.substr(0, 15), 4, 3));
}

TEST_F(InterpolateCheckTest, UsageForMissingOrBadArguments) {
  const std::string a = path("a.nv12");
  std::ofstream(a, std::ios::binary) << nv12(64, 32, [](int, int) { return 100; });
  const std::string short_file = path("short.nv12");
  // Dropping the first byte leaves 3071, one short of what 64 × 32 needs.
  std::ofstream(short_file, std::ios::binary)
      << nv12(64, 32, [](int, int) { return 100; }).substr(1);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {a, a, "64", "32"},
      {a, a, "64x", "32", path("out.nv12")},
      {a, a, "64", "", path("out.nv12")},
      {a, a, "-64", "32", path("out.nv12")},
      {a, path("missing.nv12"), "64", "32", path("out.nv12")},
      {a, short_file, "64", "32", path("out.nv12")},
  };
  for (const auto& args : cases) {
    auto [code, text] = check(args);
    EXPECT_EQ(code, 2) << args.size();
    EXPECT_EQ(text, kUsage);
  }
  EXPECT_FALSE(std::filesystem::exists(path("out.nv12")));
}

TEST_F(InterpolateCheckTest, NoNetworkIsReportedWithCodeOne) {
  const std::string a = path("a.nv12");
  std::ofstream(a, std::ios::binary) << nv12(64, 32, [](int, int) { return 100; });
  // These arguments are valid, so the run gets past the usage check and stops because no weights
  // were written.
  auto [code, text] = check({a, a, "64", "32", path("out.nv12")});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text,
            "interpolate file: Frame interpolation's model rife-lite is missing "
            "(companion/shaders/rife/build_coreml.sh).\n");
}

TEST_F(InterpolateCheckTest, WorkerWritesTheHalfWayPictureAndReportsItsTiming) {
  testing::write_rife(folder_ / "rife", testing::rife_specs(),
                      testing::constant_flow(0, 0, 0, 0, 0));
  // The smallest work size the interpolator has.
  const int w = 192, h = 128;
  const std::string a = path("a.nv12"), b = path("b.nv12"), out = path("out.nv12");
  // Both pictures wrap at the same places, so their mean is exactly 44 + (x + y) % 150 at each
  // pixel.
  std::ofstream(a, std::ios::binary) << nv12(w, h, [](int x, int y) { return 40 + (x + y) % 150; });
  std::ofstream(b, std::ios::binary) << nv12(w, h, [](int x, int y) { return 48 + (x + y) % 150; });
  ToolOptions options;
  options.stderr_mode = StderrMode::Capture;
  // 25 pictures at the network's work size. A fraction past the second picture is held to
  // it, not refused, and the GPU network takes any fraction without a note.
  options.time_limit = testing::kProcessorDeviceRun;
  // "SBS" in capitals is no layout word and falls back to mono. The 1.5 does not move the expected
  // mean, since zero flow with an even mask averages the pictures whatever the time.
  auto run = run_tool({SHEENVALE_EXE, "--interpolate-file", a, b, std::to_string(w),
                       std::to_string(h), out, "SBS", "1.5"},
                      options);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::regex last(
      "interpolate file: 192 x 128 mono, work size 768 x 512, [0-9]+\\.[0-9]{2} ms a frame "
      "\\(median of 24\\), 0 scene cuts\n");
  EXPECT_TRUE(std::regex_match(run.out, last)) << run.out;
  std::ifstream written(out, std::ios::binary);
  std::stringstream bytes;
  bytes << written.rdbuf();
  const std::string picture = bytes.str();
  ASSERT_EQ(picture.size(), static_cast<std::size_t>(w * h * 3 / 2));
  for (int y : {0, 50, 127}) {
    for (int x : {0, 31, 191}) {
      // Without the unsigned cast, values above 127 would turn negative where char is signed: x =
      // 0, y = 127 expects 171.
      EXPECT_NEAR(static_cast<unsigned char>(picture[static_cast<std::size_t>(y * w + x)]),
                  44 + (x + y) % 150, 1);
    }
  }
  // An odd offset into the chroma plane picks the second component, which is 136 in both sources.
  EXPECT_EQ(static_cast<unsigned char>(picture[static_cast<std::size_t>(w * h + 3)]), 136);
}

TEST(InterpolateCheck, LayoutWords) {
  EXPECT_EQ(layout_for(std::nullopt), "mono");
  EXPECT_EQ(layout_for("sbs"), "sbs_full");
  EXPECT_EQ(layout_for("ou"), "ou_full");
  // Words must match exactly; even a layout name such as sbs_half means mono here.
  EXPECT_EQ(layout_for("SBS"), "mono");
  EXPECT_EQ(layout_for("sbs_half"), "mono");
}

}  // namespace
}  // namespace sheenvale::interpolate
