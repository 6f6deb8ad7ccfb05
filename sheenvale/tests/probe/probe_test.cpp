/*
 * Checks how the enhancer chooses an upscaler and which line and status its probe reports. Times
 * go in through timers: neural_pick and pick_shader turn them into a choice, auto_pick stores that
 * choice in ServiceOptions, and run_probe puts it into words. Most tests hand in made-up times, so
 * the picks do not depend on the machine; the fixture at the end times real shaders. Settings
 * travel through environment variables, which the whole process shares, so they must be set before
 * the call under test and cleared afterwards.
 */
#include "sheenvale/probe/probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "keel/core/testing/temp_dir.hpp"
#include "shaders/test_shaders.hpp"
#include "sheenvale/shaders/shader_scaler.hpp"

namespace sheenvale {
namespace {

// A process opens its GPU device once, at its first use: whichever test comes first, the
// processor's device is allowed.
class CpuDevice : public ::testing::Environment {
 public:
  void SetUp() override { testing::allow_cpu_device(); }
};
// Registering from a static initializer puts the environment in place before the tests run.
// GoogleTest owns the object and deletes it, so nothing here may.
[[maybe_unused]] auto* const kCpuDevice = ::testing::AddGlobalTestEnvironment(new CpuDevice);

TEST(Probe, EncoderThatCannotOpenFailsWithItsText) {
  EncoderConfig bad = probe_encoder();
  // A picture with no width cannot be encoded, which brings out the encoder's own error text.
  bad.width = 0;
  auto r = run_probe(bad, "chip", [] { return true; });
  EXPECT_EQ(r.status, 2);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.line.rfind("probe failed: ", 0), 0u);
  // The prefix is 14 characters long, so a longer line proves that a reason follows it.
  EXPECT_GT(r.line.size(), 14u);
  EXPECT_EQ(r.line.find("probe ok"), std::string::npos);
}

// A forced failure has its own status, 3, and hides every other reason. Status 2 is a method that
// was named but cannot run; its line joins the reasons with semicolons. Both "0" and an empty
// value leave the failure unforced.
TEST(Probe, ForcedFailureAndNamedMethods) {
  struct Case {
    const char* force;
    const char* up;
    int status;
    const char* line;
  } cases[] = {
      {"1", "", 3, "probe failed: forced failure (VORELAN_ENHANCE_FORCE_PROBE_FAIL)"},
      {"0", "ravu-lite", 2,
       "probe failed: no frame interpolation (its model, rife-lite, is missing); no upscaling "
       "(The upscaler ravu-lite is not available in this enhancer.)"},
      {"", "bicubic", 0,
       "probe ok: chip VideoToolbox HEVC Main10 ready no frame interpolation (its model, "
       "rife-lite, is missing) SHADER upscale available (bicubic (Catmull-Rom)) no HDR (Vorelan "
       "Auto HDR's networks are missing); no TV streams"},
      {"", "bicubic", 0,
       "probe ok: chip VideoToolbox HEVC Main10 ready no frame interpolation (its model, "
       "rife-lite, is missing) SHADER upscale available (bicubic (Catmull-Rom)) no HDR (Vorelan "
       "Auto HDR's networks are missing) PGS burn-in"},
  };
  bool tools = false;
  for (const auto& c : cases) {
    setenv("VORELAN_ENHANCE_FORCE_PROBE_FAIL", c.force, 1);
    // The callback answers false once and true from then on. The first ok case expects "no TV
    // streams", so this also checks that the two failing cases before it never ask for the tools.
    setenv("VORELAN_ENHANCE_UPSCALER", c.up, 1);
    // The second ok case has the TV tools; the first has none.
    auto r = run_probe(probe_encoder(), "chip", [&] { return std::exchange(tools, true); });
    EXPECT_EQ(r.status, c.status) << c.up;
    EXPECT_EQ(r.line, c.line);
  }
  unsetenv("VORELAN_ENHANCE_FORCE_PROBE_FAIL");
  unsetenv("VORELAN_ENHANCE_UPSCALER");
}

// With no timers handed in and no shader folder set up, the pick ends at bicubic and no neural
// time is stored. fsrcnnx8 has no description here, while ProbeWithShaders gets it picked once its
// files exist.
TEST(Probe, AutomaticPickTakesTheUpscalerThatRuns) {
  ServiceOptions options;
  auto_pick(options);
  EXPECT_EQ(options.upscaler, "bicubic");
  EXPECT_FALSE(options.neural_ms);
  EXPECT_EQ(method_description(options.upscaler), "bicubic (Catmull-Rom)");
  EXPECT_FALSE(method_description("fsrcnnx8"));
  EXPECT_GT(bicubic_ms(), 0);
  EXPECT_FALSE(chip_name().empty());
}

// Network times as start-up would measure them; a network not in the table does not run.
MethodTimer networks(std::map<std::string, double> times) {
  // The closure takes the map over, so the timer stays valid after this function returns, even
  // when it was built from a temporary.
  return [times = std::move(times)](const std::string& name) -> std::optional<double> {
    auto it = times.find(name);
    // An empty result means "does not run". A time of 0 would instead pass as a very fast network.
    if (it == times.end()) return std::nullopt;
    return it->second;
  };
}

// What the log gets while `run` runs.
std::string logged(const std::function<void()>& run) {
  // The variable sends the log to stderr, where the capture collects it. GoogleTest allows one
  // stderr capture at a time, so calls to this helper must not be nested.
  setenv("VORELAN_ENHANCE_LOG_STDERR", "1", 1);
  ::testing::internal::CaptureStderr();
  run();
  std::string text = ::testing::internal::GetCapturedStderr();
  unsetenv("VORELAN_ENHANCE_LOG_STDERR");
  return text;
}

// The limit at 24 fps is the 60 fps budget times 60 / 24: 14 gives 35, 20 gives 50 and 2 gives 5.
// One of the two networks within it is enough: at 40 and 30 ms the pair is kept for its student,
// while at 40 and 36 ms both miss 35 and the shaders take over.
TEST(NeuralPick, TheFasterNetworkMustFitAFrameAt24Fps) {
  struct Case {
    const char* budget;
    std::map<std::string, double> times;
    bool kept;
    const char* line;
  } cases[] = {
      // The default budget: 14 ms at 60 fps, 35 ms at 24.
      {"", {{"neural-low", 30}}, true, ""},
      {"", {{"neural-low", 40}, {"neural-low-student", 30}}, true, ""},
      {"",
       {{"neural-low", 40}, {"neural-low-student", 36}},
       false,
       "upscaler: the AI upscaler took 40.00 ms for 1080p -> 4K (its student 36.00), over 35.0 "
       "ms even at 24 fps: shaders instead\n"},
      {"",
       {{"neural-low", 36}},
       false,
       "upscaler: the AI upscaler took 36.00 ms for 1080p -> 4K (its student missing), over "
       "35.0 ms even at 24 fps: shaders instead\n"},
      {"20", {{"neural-low", 40}, {"neural-low-student", 36}}, true, ""},
      {"2",
       {{"neural-low", 5.1}},
       false,
       "upscaler: the AI upscaler took 5.10 ms for 1080p -> 4K (its student missing), over 5.0 "
       "ms even at 24 fps: shaders instead\n"},
      // A budget that does not parse is the default one.
      {"fast", {{"neural-low", 30}}, true, ""},
      {"",
       {},
       false,
       "upscaler: the AI upscaler does not run here (no Neural Engine, or its models are "
       "missing)\n"},
  };
  for (const auto& c : cases) {
    setenv("VORELAN_ENHANCE_NEURAL_BUDGET_MS", c.budget, 1);
    std::optional<NeuralTimes> picked;
    const std::string log = logged([&] { picked = neural_pick(networks(c.times)); });
    ASSERT_EQ(picked.has_value(), c.kept) << c.budget << " " << log;
    if (picked) {
      // The base network's time is reported as measured, even when only the student fits.
      EXPECT_EQ(picked->net, c.times.at("neural-low"));
      const auto student = c.times.find("neural-low-student");
      EXPECT_EQ(picked->student,
                student == c.times.end() ? std::nullopt : std::optional<double>(student->second));
      // An empty expected line would be found in any log, so a kept network is checked by the
      // absence of a complaint.
      EXPECT_EQ(log.find("upscaler: "), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
  }
  unsetenv("VORELAN_ENHANCE_NEURAL_BUDGET_MS");
}

TEST(NeuralPick, StartUpKeepsTheNetworkOnlyWithinItsBudget) {
  ServiceOptions slow;
  // The base network at 80 ms has no student to save it, so the whole AI upscaler is dropped and
  // the medium time is not stored either. The fallback stays empty because bicubic is already the
  // upscaler itself.
  auto_pick(slow, {}, networks({{"neural-low", 80}, {"neural-medium", 60}}));
  EXPECT_EQ(slow.upscaler, "bicubic");
  EXPECT_FALSE(slow.neural_ms);
  EXPECT_FALSE(slow.medium_ms);
  EXPECT_TRUE(slow.neural_fallback.empty());

  ServiceOptions fast;
  const std::string log = logged([&] {
    auto_pick(fast, {},
              networks({{"neural-low", 20},
                        {"neural-low-student", 10},
                        {"neural-medium", 12},
                        {"neural-high", 30}}));
  });
  EXPECT_EQ(fast.upscaler, "neural");
  EXPECT_EQ(fast.neural_ms, 20);
  EXPECT_EQ(fast.student_ms, 10);
  EXPECT_EQ(fast.medium_ms, 12);
  EXPECT_EQ(fast.high_ms, 30);
  // When the network is picked, the shader choice is kept as the fallback for streams too fast for
  // any network.
  EXPECT_EQ(fast.neural_fallback, "bicubic");
  EXPECT_NE(log.find("main: up=1 picks the AI upscaler on the GPU (Metal 4) (20.00 ms for 1080p "
                     "-> 4K, high tier 30.00 ms, medium 12.00 ms; each stream takes the first "
                     "that fits its rate: high, medium, the network, the student (10.00 ms), "
                     "bicubic (Catmull-Rom); neural-hb from 0.20 (H.264) / 0.15 (HEVC) bits a "
                     "pixel)\n"),
            std::string::npos)
      << log;

  // A medium tier too slow for 24 fps once doubled is not followed by the high one.
  ServiceOptions medium;
  // One threshold set by hand replaces both codec defaults, so the log shows a single 0.30 in
  // place of the 0.20 / 0.15 pair.
  medium.neural_hb_bpp = 0.3;
  const std::string medium_log = logged([&] {
    auto_pick(medium, {},
              networks({{"neural-low", 20}, {"neural-medium", 20}, {"neural-high", 30}}));
  });
  // Medium at 20 ms fits 35 by itself but doubles to 40, so high is dropped although its own 30 ms
  // would fit. In the case above, 12 doubles to 24 and high stays.
  EXPECT_EQ(medium.medium_ms, 20);
  EXPECT_FALSE(medium.high_ms);
  EXPECT_NE(medium_log.find("high tier missing ms, medium 20.00 ms; each stream takes the first "
                            "that fits its rate: high, medium, the network, bicubic "
                            "(Catmull-Rom); neural-hb from 0.30 bits a pixel)\n"),
            std::string::npos)
      << medium_log;
}

// At 60 fps the default budget is 14 ms. With 20 and 10 the student is the one that fits; with 10
// and 5 the base network fits and wins although the student is faster; with 20 and 15 neither fits
// and the base network is tried. With 40 and 36 even 24 fps is out of reach, so a shader method is
// named.
TEST(NeuralPick, TheProbeTestsTheNetworkA60FpsStreamWouldRun) {
  // No network files here: the probe word names the network it tried to make.
  struct Case {
    const char* up;
    std::map<std::string, double> times;
    const char* word;
  } cases[] = {
      {"",
       {{"neural-low", 20}, {"neural-low-student", 10}},
       "no upscaling (The upscaler neural-low-student is not available in this enhancer.)"},
      {"",
       {{"neural-low", 10}, {"neural-low-student", 5}},
       "no upscaling (The upscaler neural-low is not available in this enhancer.)"},
      {"",
       {{"neural-low", 20}, {"neural-low-student", 15}},
       "no upscaling (The upscaler neural-low is not available in this enhancer.)"},
      {"",
       {{"neural-low", 40}, {"neural-low-student", 36}},
       "SHADER upscale available (bicubic (Catmull-Rom))"},
      // Named, the AI upscaler is its base network whatever the times.
      {"neural",
       {{"neural-low", 90}},
       "no upscaling (The upscaler neural-low is not available in this enhancer.)"},
  };
  for (const auto& c : cases) {
    setenv("VORELAN_ENHANCE_UPSCALER", c.up, 1);
    const auto r = run_probe(
        probe_encoder(), "chip", [] { return true; }, {}, networks(c.times));
    // The line also carries the words on interpolation and HDR, so only the upscaler's part is
    // looked for.
    EXPECT_NE(r.line.find(c.word), std::string::npos) << r.line;
  }
  unsetenv("VORELAN_ENHANCE_UPSCALER");
}

TEST(ShaderPick, TakesTheBestThatFitsOfWhatWasMeasured) {
  struct Case {
    std::optional<double> fsrcnnx, ravu;
    const char* choice;
    double best;
  } cases[] = {
      {3, 2, "fsrcnnx8", 3},
      {8, 10, "ravu-lite", 8},
      // No hook shader keeps up: the processor's upscaler, which always runs.
      {8, 13, "bicubic", 8},
      {std::nullopt, 5, "ravu-lite", 0},
      {std::nullopt, 13, "bicubic", 0},
      // A fallback that cannot run here is never taken.
      {8, std::nullopt, "fsrcnnx8", 8},
      {20, std::nullopt, "bicubic", 20},
      {std::nullopt, std::nullopt, "bicubic", 0},
  };
  for (const auto& c : cases) {
    // 6 ms is the budget for fsrcnnx8 and 12 ms the most the fallback may take: 3 keeps fsrcnnx8,
    // while 8 with ravu at 10 moves to ravu-lite. With no ravu time, fsrcnnx8 is held to 12
    // instead, so 8 stays and 20 gives way to bicubic.
    const ShaderPick pick = pick_shader(ShaderTimes{c.fsrcnnx, c.ravu}, 6, 12);
    EXPECT_EQ(pick.choice, c.choice) << c.fsrcnnx.value_or(-1) << " " << c.ravu.value_or(-1);
    // best_ms is the time of fsrcnnx8, not of the method chosen: 8 when ravu-lite is picked at 10,
    // and 0 when fsrcnnx8 was not measured.
    EXPECT_EQ(pick.best_ms, c.best);
  }
}

// Both hook shaders in a shader folder of the test's own, under the names their methods load,
// timed on small pictures.
class ProbeWithShaders : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both files hold the same small shader, so the budgets, not the pictures' content, decide
    // between them.
    for (const char* name : {"FSRCNNX_x2_8-0-4-1", "ravu-lite-ar-r3"}) {
      testing::write_shader(dir_ / "shaders", name, testing::kNearestJson, testing::kNearestComp);
    }
    setenv("VORELAN_SHADER_DIR", (dir_ / "shaders").c_str(), 1);
  }
  // The budgets are set in the test body but cleared here, because this also runs when an ASSERT
  // ends the test early.
  void TearDown() override {
    for (const char* name : {"VORELAN_SHADER_DIR", "VORELAN_ENHANCE_UPSCALER_BUDGET_MS",
                             "VORELAN_ENHANCE_UPSCALER_MAX_MS"}) {
      unsetenv(name);
    }
  }
  // 64x36 to 128x72 is the same doubling as 1080p to 4K, at a fraction of the work.
  static std::optional<double> small(const std::string& name) {
    return ShaderScaler::median_ms_at(name, 64, 36, 128, 72);
  }
  keel::core::testing::TempDir dir_;
};

TEST_F(ProbeWithShaders, BothShadersAreMeasuredAndTheProbeNamesTheOnePicked) {
  // Budgets far from any time the shaders take, so the pick does not hang on the machine's
  // speed.
  setenv("VORELAN_ENHANCE_UPSCALER_BUDGET_MS", "100000", 1);
  ServiceOptions options;
  auto_pick(options, small);
  ASSERT_TRUE(options.fsrcnnx_ms);
  ASSERT_TRUE(options.ravu_ms);
  EXPECT_GT(*options.fsrcnnx_ms, 0);
  EXPECT_GT(*options.ravu_ms, 0);
  EXPECT_EQ(options.upscaler, "fsrcnnx8");

  // Measured times are above 0, so a limit of -1 shuts a shader out on any machine. The first row
  // lets fsrcnnx8 in, the second leaves ravu-lite, and the third leaves bicubic.
  struct Case {
    const char* budget;
    const char* max;
    const char* word;
  } cases[] = {
      {"100000", "100000", " SHADER upscale available (FSRCNNX_x2_8-0-4-1) "},
      {"-1", "100000", " SHADER upscale available (ravu-lite-ar-r3) "},
      {"-1", "-1", " SHADER upscale available (bicubic (Catmull-Rom)) "},
  };
  for (const auto& c : cases) {
    setenv("VORELAN_ENHANCE_UPSCALER_BUDGET_MS", c.budget, 1);
    setenv("VORELAN_ENHANCE_UPSCALER_MAX_MS", c.max, 1);
    const auto r = run_probe(
        probe_encoder(), "chip", [] { return false; }, small);
    EXPECT_NE(r.line.find(c.word), std::string::npos) << r.line;
  }
}

}  // namespace
}  // namespace sheenvale
