/*
 * Checks how a stream's plan is made from measured costs, without running a GPU or an encoder.
 * upscalers() turns an ask and the measured times into a ladder of rungs, heaviest first; choose()
 * weighs that kind of ladder against the time a frame has; fit_plan() writes the outcome and its
 * reasons into the StreamInfo. What earlier streams cost comes from a text file through learned()
 * and note_frame(). Many tests match parts of the why text, so its wording is part of what they
 * hold fixed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/plan/fit.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::TempDir;

// A hook shader rung; its leading 0 sets it apart in kind from a super-resolution step, which has
// 1 there. A time below zero marks a rung that was not measured.
Rung shader(const std::string& name, double ms) { return Rung{0, false, false, name, ms, false}; }

// The share of shown frames that fall between two source frames. From 24 to 60 fps only every
// fifth shown frame meets a source frame, which leaves 0.8; from 24 to 72 it is every third, which
// leaves 2/3. A display slower than the source, or an unknown source rate, gives 0.
TEST(BetweenShare, KnownRates) {
  struct Case {
    double source, display, share;
  } cases[] = {{24, 24, 0},   {30, 24, 0},         {24, 48, 0.5}, {29.97, 59.94, 0.5},
               {24, 60, 0.8}, {24, 72, 2.0 / 3.0}, {0, 48, 0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(between_share(c.source, c.display), c.share, 1e-9) << c.source << " " << c.display;
  }
}

TEST(Choose, WorkedExampleTakesTheFirstRungWithHdr) {
  // 5 for the frame, 9 for HDR and 20 for the shader make the 34.0 ms of the message; the 8 is not
  // part of that sum. The limit of 36.2 is about 87% of the 41.7 ms a frame lasts at 24 fps.
  FrameCosts costs{5, 9, -1, 8, 0, 0};
  auto c = choose({shader("fsrcnnx8", 20), Rung{}}, costs, 24, true, false, false, 0);
  EXPECT_EQ(c.rung, 0);
  EXPECT_TRUE(c.hdr);
  EXPECT_EQ(c.why, "fsrcnnx8, HDR at 24.00 fps: about 34.0 ms of 36.2 a frame");
}

TEST(Choose, NothingFitsGivesTheLightest) {
  FrameCosts costs{5, 0, -1, 0, 0, 0};
  // With no measured rung the last one is taken. The 1000000.0 in the message stands for the whole
  // frame: the 5 ms are not added to it.
  auto c = choose({shader("a", -1), shader("b", -1)}, costs, 24, false, false, false, 0);
  EXPECT_EQ(c.rung, 1);
  EXPECT_EQ(c.why,
            "b at 24.00 fps: about 1000000.0 ms of 36.2 a frame; nothing keeps up, so "
            "the lightest");
  // An empty ladder is allowed and gives no reason text.
  EXPECT_EQ(choose({}, costs, 24, false, false, false, 0).why, "");
}

TEST(Choose, HdrOnlyOneStepDownAndOfTheSameKind) {
  // Every frame costs 5 and HDR 20 more. With HDR, a needs 45 ms, b 40 and c 30, and the limit is
  // 36.2.
  FrameCosts costs{5, 20, -1, 0, 0, 0};
  // Base rung 0 fits without HDR (25 ms); with HDR only rung 2 fits: two steps down.
  auto two = choose({shader("a", 20), shader("b", 15), shader("c", 5), Rung{}}, costs, 24, true,
                    false, false, 0);
  EXPECT_EQ(two.rung, 0);
  EXPECT_FALSE(two.hdr);
  EXPECT_NE(two.why.find("; no HDR: it would take upscaling down to c"), std::string::npos);
  // Without b in between, c is a single step below a, so HDR at 30 ms is worth that step.
  auto one = choose({shader("a", 20), shader("c", 5), Rung{}}, costs, 24, true, false, false, 0);
  EXPECT_EQ(one.rung, 1);
  EXPECT_TRUE(one.hdr);
  EXPECT_NE(one.why.find("; HDR took a step (a without it)"), std::string::npos);
  // A hook shader below a super-resolution step is another kind: no HDR.
  auto kinds = choose({Rung{1, false, false, "", 20, false}, shader("c", 5), Rung{}}, costs, 24,
                      true, false, false, 0);
  // c is one step down and would fit at 30 ms here too; only the change of kind stops it.
  EXPECT_FALSE(kinds.hdr);
}

TEST(Choose, Interpolation) {
  // The -1 in third place means that no in-between frame can be made here, which is a different
  // reason from being too slow.
  FrameCosts none{5, 0, -1, 0, 0.5, 0};
  auto off = choose({Rung{}}, none, 24, false, true, false, 48);
  EXPECT_NE(off.why.find("; not interpolated: no interpolation here"), std::string::npos);
  // Half of the frames at 48 fps are in-betweens, so a frame costs 5 + 0.5 x 100 = 55 ms against
  // 18.1. The next two calls differ only in the flag that puts interpolation first, and that flag
  // changes the wording of the refusal.
  FrameCosts slow{5, 0, 100, 0, 0.5, 0};
  auto first = choose({Rung{}}, slow, 24, false, true, true, 48);
  EXPECT_FALSE(first.interpolate);
  EXPECT_NE(first.why.find("; not interpolated, though asked: even no upscaling does not keep up "
                           "with it"),
            std::string::npos);
  auto late = choose({Rung{}}, slow, 24, false, true, false, 48);
  EXPECT_NE(late.why.find("; not interpolated: with it 55.0 ms of 18.1 at 48.00 fps"),
            std::string::npos);
  // Now a frame costs 5 + 0.5 x 4 = 7 ms without upscaling. Rung a alone takes 20 ms, more than
  // the 18.1 there are, so it is given up to keep the interpolation.
  FrameCosts quick{5, 0, 4, 0, 0.5, 0};
  auto on = choose({shader("a", 20), Rung{}}, quick, 24, false, true, true, 48);
  EXPECT_TRUE(on.interpolate);
  EXPECT_EQ(on.rung, 1);
  EXPECT_EQ(on.why,
            "no upscaling, interpolated at 48.00 fps: about 7.0 ms of 18.1 a frame; "
            "interpolation first, as asked (a without it)");
}

TEST(FrameCostsFile, LastLineOfThisChipCountsAndNotesAverage) {
  TempDir dir;
  auto file = dir / "sub" / "frame-costs.tsv";
  // Neither the file nor its folder exists yet: reading gives an empty record, and the first note
  // has to create both.
  EXPECT_EQ(learned(file, "chip"), Learned{});
  note_frame(file, "chip", 1.5, std::nullopt);
  EXPECT_EQ(learned(file, "chip"), (Learned{1.5, std::nullopt}));
  note_frame(file, "chip", 0.5, 4.0);
  // The first value is the mean of 1.5 and 0.5. The second had nothing before it, so 4.0 is taken
  // as it is.
  EXPECT_EQ(learned(file, "chip"), (Learned{1.0, 4.0}));
  // The line of another chip and the malformed one are passed over. In the chip's own last line -1
  // means not measured, and the 1.0 known from earlier lines does not fill the gap.
  std::ofstream(file, std::ios::app) << "other\t9 9\nchip\t-1 2\nbad line\n";
  EXPECT_EQ(learned(file, "chip"), (Learned{std::nullopt, 2.0}));
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  // Notes are appended, so the first line is still as first written, with -1.000 for the missing
  // value.
  EXPECT_EQ(first, "chip\t1.500 -1.000");
}

TEST(FrameCostsFile, TheUpscalersRecordIsPassedOverByTheFrameCosts) {
  TempDir dir;
  auto file = dir / "frame-costs.tsv";
  note_frame(file, "chip", 1.5, 4.0);
  note_upscaler(file, "chip", 2.25);
  // The upscaler's line is now the last one for this chip. Were it read as frame costs, both
  // values would be lost, and the next note would have nothing to average with.
  EXPECT_EQ(learned(file, "chip"), (Learned{1.5, 4.0}));
  note_frame(file, "chip", 0.5, 2.0);
  // (1.5 + 0.5) / 2 and (4 + 2) / 2, across the upscaler's line that stands between the two notes.
  EXPECT_EQ(learned(file, "chip"), (Learned{1.0, 3.0}));
  std::ifstream in(file);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(second, "chip\tupscale\t2.250");
}

TEST(FitPlan, TheLightestDefaultUpscalerAt1080p) {
  struct Case {
    const char* name;
    std::string upscaler;
    std::optional<double> bicubic, fsrcnnx, ravu;
    double scale;
    std::optional<double> ms;
  } cases[] = {
      {"Bicubic", "bicubic", 2, {}, {}, 1, 2},
      {"Scaled", "bicubic", 2, {}, {}, 1.5, 3},
      {"Shaders", "fsrcnnx8", {}, 5, 3, 1, 3},
      // An unmeasured rung cannot run here: the lightest is the measured one.
      {"Unmeasured", "fsrcnnx8", {}, 5, {}, 1, 5},
      {"None", "", 2, {}, {}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    ServiceOptions options;
    options.upscaler = c.upscaler;
    options.bicubic_ms = c.bicubic;
    options.fsrcnnx_ms = c.fsrcnnx;
    options.ravu_ms = c.ravu;
    options.cost_scale = c.scale;
    // The lowest measured time from the default method downwards, times cost_scale: 2 x 1.5 = 3
    // for Scaled, and ravu's 3 rather than fsrcnnx's 5 for Shaders. Without a default method there
    // is no time at all.
    EXPECT_EQ(lightest_upscaler_ms(options), c.ms) << c.name;
  }
}

TEST(FrameCostsFile, LivesInTheDataFolderBelowTheHomeFolder) {
  const char* saved_home = std::getenv("HOME");
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string home = saved_home ? saved_home : "";
  struct Case {
    const char* vorelan_home;
    const char* home;
    std::string path;
  } cases[] = {
      {"/data/tv", "/home/u",
       "/data/tv/Library/Application Support/Vorelan Server/frame-costs.tsv"},
      {"", "/home/u", "/home/u/Library/Application Support/Vorelan Server/frame-costs.tsv"},
      // Only an absolute path stands in for the home folder.
      {"rel", "/home/u", "/home/u/Library/Application Support/Vorelan Server/frame-costs.tsv"},
  };
  for (const auto& c : cases) {
    setenv("VORELAN_HOME", c.vorelan_home, 1);
    setenv("HOME", c.home, 1);
    EXPECT_EQ(frame_costs_file().string(), c.path) << c.vorelan_home;
  }
  // The environment belongs to the whole process, so later tests must find HOME as it was.
  unsetenv("VORELAN_HOME");
  setenv("HOME", home.c_str(), 1);
}

// A four-second source of the given size. The rate's numerator is cut to a whole number, 59.94 to
// 59, so a test that needs an exact fraction sets fps_num and fps_den itself.
StreamInfo title(int w, int h, double fps = 24) {
  StreamInfo info;
  info.width = w;
  info.height = h;
  info.source_fps = fps;
  info.fps = fps;
  info.fps_num = static_cast<std::uint32_t>(fps);
  info.duration_sec = 4;
  info.lay_out(1);
  return info;
}

// The bicubic upscaler as the default method, measured at 2 ms.
ServiceOptions bicubic_by_default() {
  ServiceOptions options;
  options.upscaler = "bicubic";
  options.bicubic_ms = 2;
  return options;
}

// A key that asks for the default method.
PlanAsk default_method() {
  PlanAsk ask{"i_t"};
  ask.up = "1";
  return ask;
}

TEST(FitPlan, BicubicUpscalesWhenTheMeasuredEncoderKeepsUp) {
  const ServiceOptions options = bicubic_by_default();
  const PlanAsk ask = default_method();
  auto small = title(960, 540);
  // The second learned value is the encoder's time for a megapixel; at 1.0 the 1920x1080 output
  // costs about 2.1 ms.
  fit_plan(ask, small, options, Learned{std::nullopt, 1.0});
  EXPECT_EQ(small.upscaler, "bicubic");
  EXPECT_EQ(small.out_width, 1920);
  EXPECT_EQ(small.out_height, 1080);
  EXPECT_NE(small.why.find("; upscaled 960x540 -> 1920x1080"), std::string::npos);
  EXPECT_NE(small.why.find("the encoder as measured"), std::string::npos);
}

TEST(FitPlan, UnmeasuredEncoderKeepsA4kPlanOff) {
  const ServiceOptions options = bicubic_by_default();
  const PlanAsk ask = default_method();
  auto hd = title(1920, 1080);
  // Bicubic itself is measured and quick. What is missing is the encoder's time, and a 4K output
  // is not planned on a guess.
  fit_plan(ask, hd, options, Learned{});
  EXPECT_EQ(hd.upscaler, "");
  EXPECT_EQ(hd.out_width, 1920);
  ASSERT_EQ(hd.ladder.size(), 1u);
  EXPECT_NE(hd.why.find("until measured"), std::string::npos) << hd.why;
}

TEST(FitPlan, NotesForLargeTitlesHighRatesAndEmptyUp) {
  ServiceOptions options;
  PlanAsk ask{"i_t"};
  ask.up = "bicubic";
  ask.fi = true;
  auto uhd = title(3840, 2160, 59.94);
  fit_plan(ask, uhd, options, Learned{});
  EXPECT_NE(uhd.why.find("no upscaling at 3840x2160 (already near 3840x2160)"), std::string::npos);
  EXPECT_NE(uhd.why.find("no frame interpolation at 59.940 fps (only up to 30.5)"),
            std::string::npos);
  // From here the key asks for the default method while the options name none, which the plan
  // reports as a GPU too slow for upscaling.
  ask.up = "1";
  options.upscaler = "";
  auto hd = title(960, 540);
  fit_plan(ask, hd, options, Learned{});
  EXPECT_NE(hd.why.find("no upscaling (this GPU is too slow for it: the screen scales the title)"),
            std::string::npos);
}

TEST(FitPlan, InterpolationDoublesTheRateOnlyWhenSupportedAndMeasured) {
  ServiceOptions options;
  PlanAsk ask{"i_t"};
  ask.fi = true;
  PlanTools tools;
  tools.fi_supported = true;
  tools.model_takes_time = true;
  // Supported but never timed here: nothing is promised.
  auto unmeasured = title(1280, 720);
  fit_plan(ask, unmeasured, options, Learned{std::nullopt, 1.0}, tools);
  EXPECT_FALSE(unmeasured.interpolate);
  EXPECT_NE(unmeasured.why.find("no frame interpolation (its model, rife-lite, is missing or did "
                                "not run)"),
            std::string::npos);

  // Any measured time is what turns interpolation on: tools and ask stay as they were in the
  // refused plan above.
  options.fi_ms = 1;
  auto hd = title(1280, 720);
  fit_plan(ask, hd, options, Learned{std::nullopt, 1.0}, tools);
  ASSERT_TRUE(hd.interpolate) << hd.why;
  EXPECT_EQ(hd.fps_num, 48u);
  EXPECT_EQ(hd.fps_den, 1u);
  // The factor is kept in tenths, so 20 is twice the rate and the 25 asked for below is 2.5 times.
  EXPECT_EQ(hd.fi_tenths, 20);
  EXPECT_EQ(hd.frames, 2 * title(1280, 720).frames);
  EXPECT_DOUBLE_EQ(hd.costs.between, 1);

  // 2.5x of 24000/1001, and both eyes of a side-by-side picture cost an in-between each.
  ask.fx = 25;
  auto sbs = title(1280, 720);
  // Set as a fraction so that the result stays exact: 24000 x 2.5 = 60000 over the same 1001, with
  // no rounding to 60 fps.
  sbs.fps_num = 24000;
  sbs.fps_den = 1001;
  sbs.source_fps = 24000.0 / 1001;
  sbs.layout = "sbs";
  fit_plan(ask, sbs, options, Learned{std::nullopt, 1.0}, tools);
  ASSERT_TRUE(sbs.interpolate) << sbs.why;
  EXPECT_EQ(sbs.fps_num, 60000u);
  EXPECT_EQ(sbs.fps_den, 1001u);
  EXPECT_EQ(sbs.fi_tenths, 25);
  EXPECT_DOUBLE_EQ(sbs.costs.between, 2);

  // A model that makes only the half-way frame gives twice the rate.
  tools.model_takes_time = false;
  // The ask still says 2.5x; the plan gives 20 tenths and explains the difference instead of
  // dropping interpolation.
  auto halfway = title(1280, 720);
  fit_plan(ask, halfway, options, Learned{std::nullopt, 1.0}, tools);
  EXPECT_EQ(halfway.fi_tenths, 20);
  EXPECT_NE(halfway.why.find("twice the rate, not 2.5x: this rife-lite makes only the half-way "
                             "frame"),
            std::string::npos);
}

TEST(FitPlan, AutoHdrTakesTheFirstNetworkThatFits) {
  ServiceOptions options;
  PlanAsk ask{"i_t"};
  ask.hdr = true;
  PlanTools tools;
  auto none = title(1280, 720);
  fit_plan(ask, none, options, Learned{std::nullopt, 1.0}, tools);
  EXPECT_FALSE(none.hdr);
  EXPECT_NE(none.why.find("no HDR: Vorelan Auto HDR's networks are missing from the shaders' "
                          "folder"),
            std::string::npos);

  // The names tell the plan which networks are present; with an empty list HDR is refused.
  tools.hdr_networks = {"lutg"};
  auto tables = title(1280, 720);
  fit_plan(ask, tables, options, Learned{std::nullopt, 1.0}, tools);
  EXPECT_TRUE(tables.hdr) << tables.why;
  EXPECT_EQ(tables.hdr_network, "lutg");
  // 2.4 + outMp x 0.05 and the fixed 1.44 beside the upscaler.
  const double out_mp = 1280.0 * 720 / 2073600;
  // out_mp counts pictures of 1920x1080, not millions of pixels: 1280x720 is 0.444 of one, so the
  // cost is 2.4 + 0.022, about 2.42 ms.
  EXPECT_DOUBLE_EQ(tables.costs.hdr, 2.4 + out_mp * 0.05);
  EXPECT_DOUBLE_EQ(tables.costs.beside, 1.44);

  // The U-Net on a processor device does not fit a 50 fps frame at 1080p; the tables do.
  tools.hdr_networks = {"salutu", "lutg"};
  // A frame lasts 20 ms at 50 fps. With both networks present, the one that does not fit is passed
  // over and HDR stays on with the other.
  auto uhd = title(1920, 1080, 50);
  fit_plan(ask, uhd, options, Learned{std::nullopt, 1.0}, tools);
  EXPECT_TRUE(uhd.hdr) << uhd.why;
  EXPECT_EQ(uhd.hdr_network, "lutg");
  EXPECT_NE(uhd.why.find("HDR by the bank of tables: the spatial-aware tables + U-Net did not "
                         "fit"),
            std::string::npos)
      << uhd.why;
}

TEST(FitPlan, AShaderRungThatWasNotMeasuredIsNeverPicked) {
  struct Case {
    const char* up;
    std::optional<double> fsrcnnx, ravu, bicubic;
    const char* picked;
  } cases[] = {
      {"fsrcnnx8", std::nullopt, std::nullopt, std::nullopt, ""},
      {"fsrcnnx8", std::nullopt, 2, std::nullopt, "ravu-lite"},
      {"fsrcnnx8", 2, std::nullopt, std::nullopt, "fsrcnnx8"},
      {"fsrcnnx8", 2, 2, std::nullopt, "fsrcnnx8"},
      {"ravu-lite", std::nullopt, std::nullopt, std::nullopt, ""},
      {"bicubic", 2, 2, std::nullopt, ""},
      {"bicubic", std::nullopt, std::nullopt, 2, "bicubic"},
  };
  // The plan may step down from the method asked for but not up: fsrcnnx8 without a time gives way
  // to ravu-lite, while bicubic without a time gives no upscaling even though both shaders are
  // measured.
  for (const auto& c : cases) {
    ServiceOptions options;
    options.fsrcnnx_ms = c.fsrcnnx;
    options.ravu_ms = c.ravu;
    options.bicubic_ms = c.bicubic;
    PlanAsk ask{"i_t"};
    ask.up = c.up;
    auto small = title(960, 540);
    fit_plan(ask, small, options, Learned{std::nullopt, 1.0});
    EXPECT_EQ(small.upscaler, c.picked) << c.up << ": " << small.why;
    // The first character of an empty name is the terminating zero, so no pick means the source
    // width of 960, and any pick means the doubled one.
    EXPECT_EQ(small.out_width, *c.picked ? 1920 : 960);
  }
}

TEST(Upscalers, NetworkRungsCostTheAreaTheyWorkOn) {
  // Models of 1280x736 and 1920x1088; nothing larger.
  PlanTools tools;
  // Gives the smaller model that still holds the picture, or nothing when the picture is larger
  // than both.
  tools.model_size = [](int w, int h) -> std::optional<std::pair<int, int>> {
    if (w <= 1280 && h <= 736) return std::pair{1280, 736};
    if (w <= 1920 && h <= 1088) return std::pair{1920, 1088};
    return std::nullopt;
  };
  // The area at which a network's measured time holds as it is. 1000x562 is padded to 1024x576 on
  // the GPU, 0.282 of it, so 10 ms at a cost scale of 1.5 becomes about 4.2 ms; on the engine the
  // 1280x736 model is 0.451 of it, about 6.8 ms.
  const double tile = 1920.0 * 1088;
  struct Case {
    int w, h;
    bool engine;
    double area;
  } cases[] = {
      // The GPU pads the picture to multiples of 32; the Neural Engine works at the model's size.
      {1000, 562, false, 1024 * 576 / tile},   {1000, 562, true, 1280 * 736 / tile},
      {1920, 1080, false, 1920 * 1088 / tile}, {1440, 1080, true, 1},
      {2560, 1440, false, INFINITY},           {2560, 1440, true, INFINITY},
  };
  for (const auto& c : cases) {
    // Set again in each round because it reads the round's own case. The rfind at position 0 tests
    // for a name that begins with neural.
    tools.on_engine = [&](const std::string& network) {
      return c.engine && network.rfind("neural", 0) == 0;
    };
    ServiceOptions options;
    options.neural_ms = 10;
    options.student_ms = 4;
    options.cost_scale = 1.5;
    // Shaders are not padded and count against 1920x1080: for 1000x562 this is 3 x 1.5 x 562000 /
    // 2073600, about 1.22 ms.
    options.fsrcnnx_ms = 3;
    PlanAsk ask;
    ask.up = "neural";
    auto info = title(c.w, c.h);
    std::vector<std::string> notes;
    const auto ladder = upscalers(ask, info, options, notes, tools);
    // All five rungs stay in the ladder even when no model holds the picture; an infinite cost is
    // what rules the networks out.
    ASSERT_EQ(ladder.size(), 5u);
    EXPECT_EQ(ladder[0].shader, "neural-low");
    EXPECT_DOUBLE_EQ(ladder[0].ms, 10 * 1.5 * c.area) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(ladder[1].ms, 4 * 1.5 * c.area);
    EXPECT_EQ(ladder[0].on_engine, c.engine);
    // A shader still costs by the source's pixels.
    EXPECT_DOUBLE_EQ(ladder[2].ms, 3 * 1.5 * c.w * c.h / 2073600.0);
    EXPECT_FALSE(ladder[2].on_engine);
  }
}

TEST(Upscalers, TheBaseNetworkIsKeptWhenItWasNotTimed) {
  // A network asked for by name is planned as asked; the shaders start-up could not time
  // never fit.
  ServiceOptions options;
  options.upscaler = "neural";
  PlanAsk ask{"i_t"};
  ask.up = "1";
  auto hd = title(960, 540);
  fit_plan(ask, hd, options, Learned{std::nullopt, 1.0});
  EXPECT_EQ(hd.upscaler, "neural-low") << hd.why;
  ASSERT_EQ(hd.ladder.size(), 4u);
  // Zero and below zero differ: the network counts as free and so can be picked, while the
  // negative shaders and bicubic cannot be.
  EXPECT_EQ(hd.ladder[0].ms, 0);
  EXPECT_LT(hd.ladder[1].ms, 0);
  EXPECT_LT(hd.ladder[2].ms, 0);
  EXPECT_LT(hd.ladder[3].ms, 0);
}

TEST(Upscalers, ANetworkTooSlowForTheStreamStepsDownToTheProcessorsUpscaler) {
  ServiceOptions options = bicubic_by_default();
  options.upscaler = "neural";
  // Padded to 960x544, the picture is a quarter of 1920x1088, so the network still needs about 50
  // ms where 24 fps leaves 36.2. The two shaders have no time and are passed over, which leaves
  // bicubic at the end of the ladder.
  options.neural_ms = 200;
  auto small = title(960, 540);
  fit_plan(default_method(), small, options, Learned{std::nullopt, 1.0});
  EXPECT_EQ(small.upscaler, "bicubic") << small.why;
  EXPECT_EQ(small.out_width, 1920);
  ASSERT_EQ(small.ladder.size(), 4u);
  EXPECT_EQ(small.ladder.back().shader, "bicubic");
}

TEST(FitPlan, TheEncoderCostIsThatOfThePlannedOutput) {
  // 4 ms a megapixel; 1080p made 4K keeps up, a 4K encode at 12 ms a megapixel does not, and
  // then the plan keeps the source size with the costs it was weighed with.
  struct Case {
    double per_mp;
    const char* upscaler;
  } cases[] = {{4, "bicubic"}, {12, ""}};
  for (const auto& c : cases) {
    const ServiceOptions options = bicubic_by_default();
    const PlanAsk ask = default_method();
    auto hd = title(1920, 1080);
    fit_plan(ask, hd, options, Learned{std::nullopt, c.per_mp});
    EXPECT_EQ(hd.upscaler, c.upscaler) << hd.why;
    // A 4K output has 8.29 million pixels: 4 ms for each million makes 33.2 ms, within a frame at
    // 24 fps, and 12 makes 99.5. The 4K figure is expected in both cases, also where the output
    // stays at 1080p.
    EXPECT_DOUBLE_EQ(hd.costs.encoder, c.per_mp * 3840 * 2160 / 1e6);
  }
}

TEST(LiftedWhite, PutsSubtitleWhiteAt203Nits) {
  ToneParams bright;
  bright.peak = 1000;
  ToneParams flat;
  flat.contrast = 150;
  flat.strength = 40;
  ToneParams grey;
  grey.middle_grey = 80;
  // The defaults and three settings that each bend the curve in another way, so the level must
  // hold for any of these shapes and not only for the default one.
  for (const ToneParams& tone : {ToneParams{}, bright, flat, grey}) {
    const ToneCurve curve = tone.curve();
    const double white = lifted_white(curve);
    // A factor for colours has to lie above 0 and at most at 1; checked first because the power
    // below builds on it.
    ASSERT_GT(white, 0);
    ASSERT_LE(white, 1);
    // The factor is on gamma-coded colours: white comes out of the curve at 203 nits.
    EXPECT_NEAR(curve(std::pow(white, 2.2)) * curve.scale, 203, 0.01) << tone.peak;
  }
  // The stage brightens SDR white, so the subtitle's is lowered.
  EXPECT_LT(lifted_white(ToneParams{}.curve()), 0.99);
}

TEST(FitRung, SevenTwentyOfTenEighty) {
  auto info = title(1920, 1080);
  PlanAsk ask{"i_t"};
  ask.max_height = 720;
  ask.abr = 3000;
  ask.seg = 2;
  info.sound = SoundPlan{0, "aac", 6, 48000, false, false};
  // The height limit brings the width down with it, 1920 x 720 / 1080 = 1280, and a segment of 2 s
  // at 24 fps makes a gop of 48 frames.
  fit_rung(ask, info);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 720);
  EXPECT_EQ(info.rung_kbps, 3000);
  EXPECT_EQ(info.gop, 48);
  // A rung's sound is made small: stereo AAC, never copied.
  ASSERT_TRUE(info.sound);
  EXPECT_TRUE(info.sound->small);
}

TEST(NeuralHbBpp, ByCodec) {
  // An empty codec name is valid input and gets the same value as AVC1.
  EXPECT_EQ(neural_hb_bpp(""), 0.2);
  EXPECT_EQ(neural_hb_bpp("AVC1"), 0.2);
  EXPECT_EQ(neural_hb_bpp("hevc"), 0.15);
  EXPECT_EQ(neural_hb_bpp("mpeg2video"), 0.4);
}

}  // namespace
}  // namespace sheenvale
