#include "sheenvale/probe/probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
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
[[maybe_unused]] auto* const kCpuDevice = ::testing::AddGlobalTestEnvironment(new CpuDevice);

TEST(Probe, EncoderThatCannotOpenFailsWithItsText) {
  EncoderConfig bad = probe_encoder();
  bad.width = 0;
  auto r = run_probe(bad, "chip", [] { return true; });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.line.rfind("probe failed: ", 0), 0u);
  EXPECT_GT(r.line.size(), 14u);
  EXPECT_EQ(r.line.find("probe ok"), std::string::npos);
}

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
    setenv("VORELAN_ENHANCE_UPSCALER", c.up, 1);
    // The second ok case has the TV tools; the first has none.
    auto r = run_probe(probe_encoder(), "chip", [&] { return std::exchange(tools, true); });
    EXPECT_EQ(r.status, c.status) << c.up;
    EXPECT_EQ(r.line, c.line);
  }
  unsetenv("VORELAN_ENHANCE_FORCE_PROBE_FAIL");
  unsetenv("VORELAN_ENHANCE_UPSCALER");
}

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
    const ShaderPick pick = pick_shader(ShaderTimes{c.fsrcnnx, c.ravu}, 6, 12);
    EXPECT_EQ(pick.choice, c.choice) << c.fsrcnnx.value_or(-1) << " " << c.ravu.value_or(-1);
    EXPECT_EQ(pick.best_ms, c.best);
  }
}

// Both hook shaders in a shader folder of the test's own, under the names their methods load,
// timed on small pictures.
class ProbeWithShaders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"FSRCNNX_x2_8-0-4-1", "ravu-lite-ar-r3"}) {
      testing::write_shader(dir_ / "shaders", name, testing::kNearestJson, testing::kNearestComp);
    }
    setenv("VORELAN_SHADER_DIR", (dir_ / "shaders").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"VORELAN_SHADER_DIR", "VORELAN_ENHANCE_UPSCALER_BUDGET_MS",
                             "VORELAN_ENHANCE_UPSCALER_MAX_MS"}) {
      unsetenv(name);
    }
  }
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
