#include "sheenvale/probe/probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

namespace sheenvale {
namespace {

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

}  // namespace
}  // namespace sheenvale
