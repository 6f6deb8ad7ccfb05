/*
 * Checks the upscaler bench against outside tools. The first tests call its functions directly:
 * psnr and ssim are held against ffmpeg's filters on the same raw luma, and fit_picture against
 * bands whose place in the result is known. The fixture tests then run the program itself with
 * "--bench", over a temporary shader folder and a still made by ffmpeg, and read its exit status,
 * printed lines and PNG files. The expected line numbers follow from the order of the methods on
 * the command line, so a change to that list moves them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "nets/net_files.hpp"
#include "shaders/test_shaders.hpp"
#include "sheenvale/bench/upscaler_bench.hpp"
#include "sheenvale/run/bicubic.hpp"

namespace sheenvale {
namespace {

namespace fs = std::filesystem;
using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::StderrMode;
using keel::core::testing::TempDir;
using keel::core::testing::ToolOptions;

// A still written by ffmpeg: a moving test pattern's first picture, 320x180.
fs::path still(const TempDir& dir) {
  const fs::path file = dir / "still.png";
  // The lavfi source is endless, so "-frames:v 1" is what ends the run.
  make_fixture({"-f", "lavfi", "-i", "testsrc2=size=320x180", "-frames:v", "1", file.string()});
  return file;
}

// The luma plane as 10-bit little-endian codes, as ffmpeg's gray10le reads it.
fs::path write_luma(const Picture& p, const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  for (std::uint16_t s : p.luma) {
    // Samples keep their 10-bit code in the upper bits, so the shift drops the six low ones: 60160
    // becomes 940, written as the bytes ac 03.
    const std::uint16_t code = s >> 6;
    const char bytes[2] = {static_cast<char>(code & 0xff), static_cast<char>(code >> 8)};
    out.write(bytes, 2);
  }
  return file;
}

// The number after `key` in ffmpeg's summary line of `filter`.
double ffmpeg_figure(const fs::path& a, const fs::path& b, int w, int h, const std::string& filter,
                     const std::string& key) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  // Raw files have no header, so the format and size stand before each "-i"; an option after an
  // input would not apply to it. The filters print their summary to stderr at the default log
  // level, which is why the level is not lowered here.
  auto r = run_tool({"ffmpeg",   "-nostdin", "-hide_banner",
                     "-f",       "rawvideo", "-pix_fmt",
                     "gray10le", "-s",       size,
                     "-i",       a.string(), "-f",
                     "rawvideo", "-pix_fmt", "gray10le",
                     "-s",       size,       "-i",
                     b.string(), "-lavfi",   "[0:v][1:v]" + filter,
                     "-f",       "null",     "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The search for the key starts at the filter's own line, so the same letters earlier in the log
  // cannot match. If that line is missing, the second search starts at npos and also finds
  // nothing, which ends in the -1 below.
  const auto line = r.err.find("Parsed_" + filter);
  const auto at = r.err.find(key, line);
  EXPECT_NE(at, std::string::npos) << r.err;
  if (at == std::string::npos) return -1;
  // stod stops at the first character that is not part of the number, so the rest of the line does
  // no harm.
  return std::stod(r.err.substr(at + key.size()));
}

TEST(BenchQualityAgainstFfmpeg, PsnrAndSsimAgreeWithFfmpegsFilters) {
  TempDir dir;
  auto image = load_still(still(dir));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 320);
  // Both pictures come from the same still, so scaling the 64x36 one by two gives a picture that
  // can be compared with the reference sample by sample.
  auto reference = fit_picture(*image, 128, 72);
  auto source = fit_picture(*image, 64, 36);
  ASSERT_TRUE(reference && source);
  struct Case {
    std::string name;
    Picture picture;
  };
  Picture darker = *reference;
  // Takes nine 10-bit codes off each sample: 940 becomes 931, and a code below nine stops at 0
  // instead of wrapping round to a bright value. This gives an even error, unlike the blur of the
  // bicubic case.
  for (auto& s : darker.luma) s = static_cast<std::uint16_t>(std::max(0, (s >> 6) - 9) << 6);
  for (const Case& c :
       std::vector<Case>{{"bicubic", scale_bicubic(*source, 128, 72)}, {"darker", darker}}) {
    SCOPED_TRACE(c.name);
    const auto a = luma_values(*reference);
    const auto b = luma_values(c.picture);
    const auto fa = write_luma(*reference, dir / "reference.raw");
    const auto fb = write_luma(c.picture, dir / (c.name + ".raw"));
    // ffmpeg labels luma "y:" in the psnr summary and "Y:" in the ssim one, and the search is
    // case-sensitive. The margins leave room for the rounding of the printed figures.
    EXPECT_NEAR(psnr(a, b), ffmpeg_figure(fa, fb, 128, 72, "psnr", " y:"), 0.05);
    EXPECT_NEAR(ssim(a, b, 128, 72), ffmpeg_figure(fa, fb, 128, 72, "ssim", " Y:"), 0.001);
  }
}

TEST(BenchFit, TheImageIsCroppedToTheAspectAroundItsCentre) {
  // Black, white and black bands of 100 pixels side by side.
  StillImage image;
  image.width = 300;
  image.height = 100;
  image.rgb.assign(300 * 100 * 3, 0);
  for (int y = 0; y < 100; ++y) {
    for (int x = 100; x < 200; ++x) {
      // Three bytes a pixel, row after row: the pixel at x 100, y 1 starts at (300 + 100) * 3 =
      // 1200.
      for (int c = 0; c < 3; ++c) image.rgb[(static_cast<std::size_t>(y) * 300 + x) * 3 + c] = 255;
    }
  }
  // A square cut from 300x100 is 100 pixels wide, and around the centre that is columns 100 to
  // 199, exactly the white band. A crop even a few pixels off would let black in at one edge.
  auto square = fit_picture(image, 32, 32);
  ASSERT_TRUE(square) << square.error().text();
  // White is 940 in limited-range 10-bit luma, and 512 is chroma without colour.
  for (std::uint16_t s : square->luma) ASSERT_NEAR(s >> 6, 940, 2);
  for (std::uint16_t s : square->chroma) ASSERT_NEAR(s >> 6, 512, 2);
  // 96x32 has the image's own 3:1 shape, so nothing is cropped and all three bands stay. In row
  // 16, columns 2, 48 and 93 fall near source columns 6, 150 and 290: black, white, black.
  auto wide = fit_picture(image, 96, 32);
  ASSERT_TRUE(wide);
  EXPECT_NEAR(wide->luma[16 * 96 + 2] >> 6, 64, 2);
  EXPECT_NEAR(wide->luma[16 * 96 + 48] >> 6, 940, 2);
  EXPECT_NEAR(wide->luma[16 * 96 + 93] >> 6, 64, 2);
}

// The worker's "--bench" mode on a still written by ffmpeg, with a hook shader and a network
// of generated weights in a shader folder of its own.
class BenchProgram : public ::testing::Test {
 protected:
  // The file names given here are the method words the tests pass, so "nearest" and "neural-low"
  // can be found only while bench() points the program at this folder.
  void SetUp() override {
    folder_ = dir_ / "shaders";
    testing::write_shader(folder_, "nearest", testing::kNearestJson, testing::kNearestComp);
    testing::write_upscaler(
        folder_ / "vsr", "neural-low", testing::unet_specs(16, {4, 4, 4, 4, 4}, 4, 48),
        testing::seeded_fill(3, 0.05f), [](keel::core::json::Value& d) { d["fold"] = 2; });
    image_ = still(dir_);
  }
  keel::core::testing::ToolResult bench(const std::vector<std::string>& words) {
    // Going through env sets the variables for the child process alone and leaves the test's own
    // environment as it was.
    std::vector<std::string> argv{"env",
                                  "VORELAN_GPU_ALLOW_CPU=1",
                                  "VORELAN_SHADER_DIR=" + folder_.string(),
                                  "VORELAN_ENHANCE_LOG=" + (dir_ / "enhancer.log").string(),
                                  SHEENVALE_EXE,
                                  "--bench"};
    argv.insert(argv.end(), words.begin(), words.end());
    ToolOptions options;
    // Keeps stderr apart from stdout, since the tests compare the two separately.
    options.stderr_mode = StderrMode::Capture;
    options.time_limit = std::chrono::seconds(280);
    return run_tool(argv, options);
  }
  TempDir dir_;
  fs::path folder_;
  fs::path image_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline gives no extra empty line for a newline at the end, so "a\nb\n" makes two lines; the
  // line count below relies on that.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(BenchProgram, PrintsTimesAndQualityForEveryMethodAndGoesOnPastFailures) {
  const fs::path png = dir_ / "png";
  // Five methods that work, then two that cannot be made. The capital X in the output size is
  // accepted and comes out as a small one in the header.
  auto r = bench({"bilinear,bicubic,nearest,neural-low,cpu-bicubic,vt-ll2-o32,no-such-shader",
                  "64x36", "128X72", image_.string(), "2", png.string()});
  // A failed method does not change the exit status; it shows in its own line of output.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u + 5 * 2 + 2) << r.out;
  EXPECT_EQ(lines[0],
            "method | GPU ms mean | GPU ms p95 | luma PSNR dB | luma SSIM   (64x36 -> 128x72, 2 "
            "frames)");
  const std::vector<std::string> names{"bilinear", "bicubic (Catmull-Rom)", "nearest",
                                       "neural-low, GPU (Metal 4)",
                                       "bicubic (Catmull-Rom) on the processor"};
  for (std::size_t m = 0; m < names.size(); ++m) {
    SCOPED_TRACE(names[m]);
    const std::string& queued = lines[1 + 2 * m];
    const std::string& result = lines[2 + 2 * m];
    EXPECT_EQ(queued.rfind("  " + names[m] + ": ", 0), 0u) << queued;
    EXPECT_NE(queued.find(" ms a picture queued back to back"), std::string::npos) << queued;
    ASSERT_EQ(result.rfind(names[m] + " | ", 0), 0u) << result;
    // description | mean | p95 | PSNR | SSIM | wall median W
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t at; (at = result.find(" | ", from)) != std::string::npos; from = at + 3) {
      fields.push_back(result.substr(from, at - from));
    }
    // The last field has no separator after it, so the loop leaves it over.
    fields.push_back(result.substr(from));
    ASSERT_EQ(fields.size(), 6u) << result;
    EXPECT_GE(std::stod(fields[1]), 0);
    // Timings vary from run to run, so the p95 is held only loosely to the mean.
    EXPECT_GE(std::stod(fields[2]), std::stod(fields[1]) * 0.5);
    EXPECT_GT(std::stod(fields[3]), 15) << result;
    // 120 is what psnr gives for identical pictures, so staying below it shows that the method's
    // output, not the reference itself, was measured.
    EXPECT_LT(std::stod(fields[3]), 120) << result;
    EXPECT_GT(std::stod(fields[4]), 0.3) << result;
    EXPECT_LE(std::stod(fields[4]), 1) << result;
    EXPECT_EQ(fields[5].rfind("wall median ", 0), 0u);
    // One digit, the point and four decimals make six characters, as in "0.9876" or "1.0000".
    EXPECT_EQ(fields[4].size(), 6u) << "four decimals";
  }
  EXPECT_EQ(lines[11],
            "vt-ll2-o32 | failed: VTLowLatencySuperResolutionScaler is not supported here.");
  EXPECT_EQ(lines[12],
            "no-such-shader | failed: No shader no-such-shader in " + folder_.string() + ".");
  // The files are named after the words on the command line, not the printed descriptions:
  // "bicubic.png", although its line says "bicubic (Catmull-Rom)".
  for (const char* file : {"reference.png", "bilinear.png", "bicubic.png", "nearest.png",
                           "neural-low.png", "cpu-bicubic.png"}) {
    EXPECT_TRUE(fs::is_regular_file(png / file)) << file;
  }
  EXPECT_FALSE(fs::exists(png / "vt-ll2-o32.png"));
  // ffprobe reads the size from the file itself, which shows that the picture was saved at the
  // output size and not the input size.
  auto probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                         "csv=p=0", (png / "nearest.png").string()});
  EXPECT_EQ(probe.out, "128,72\n");
}

TEST_F(BenchProgram, UsageErrorsEndWithStatusTwo) {
  const std::string usage =
      "usage: Sheenvale --bench <method,...> <in WxH> <out WxH> <image> [frames] [png dir]\n";
  // Each case has one thing wrong: no image, no method left after splitting, a size without a
  // height, zero frames, an image that does not exist, and a file that exists but is no picture.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"bilinear", "64x36", "128x72"},
           {",", "64x36", "128x72", image_.string()},
           {"bilinear", "64", "128x72", image_.string()},
           {"bilinear", "64x36", "128x72", image_.string(), "0"},
           {"bilinear", "64x36", "128x72", (dir_ / "missing.png").string()},
           {"bilinear", "64x36", "128x72", (dir_ / "shaders" / "nearest.json").string()}}) {
    auto r = bench(words);
    EXPECT_EQ(r.exit_code, 2) << words[0] << " " << words.back();
    EXPECT_EQ(r.err, usage);
    // Nothing on stdout means that even a bad image is found out before the header is printed.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace sheenvale
