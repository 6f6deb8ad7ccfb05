// The worker offers the AI upscaler only where it runs: its rungs and its probe word come
// from the network files being present and the GPU taking them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "keel/core/testing/temp_dir.hpp"
#include "nets/net_files.hpp"
#include "sheenvale/plan/fit.hpp"
#include "sheenvale/probe/probe.hpp"
#include "sheenvale/scale/neural_scaler.hpp"

namespace sheenvale {
namespace {

namespace fs = std::filesystem;

StreamInfo hd() {
  StreamInfo info;
  info.width = 1920;
  info.height = 1080;
  info.source_fps = 24;
  info.bit_rate = 4000000;
  info.codec = "hevc";
  return info;
}

std::vector<std::string> names(const std::vector<Rung>& ladder) {
  std::vector<std::string> out;
  for (const Rung& r : ladder) out.push_back(r.shader);
  return out;
}

TEST(WorkerRungs, OnlyTheBaseNetworkIsOfferedUntimed) {
  PlanAsk ask;
  ask.up = "neural";
  ServiceOptions options;
  options.fsrcnnx_ms = 3;
  options.ravu_ms = 2;
  std::vector<std::string> notes;
  EXPECT_EQ(names(upscalers(ask, hd(), options, notes)),
            (std::vector<std::string>{"neural-low", "fsrcnnx8", "ravu-lite", "bicubic"}));
  options.neural_ms = 8;
  options.medium_ms = 12;
  const auto ladder = upscalers(ask, hd(), options, notes);
  EXPECT_EQ(names(ladder), (std::vector<std::string>{"neural-medium", "neural-low", "fsrcnnx8",
                                                     "ravu-lite", "bicubic"}));
  EXPECT_DOUBLE_EQ(ladder[1].ms, 8);
}

class WorkerProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VORELAN_GPU_ALLOW_CPU", "1", 1);
    setenv("VORELAN_SHADER_DIR", (dir_.path() / "shaders").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name :
         {"VORELAN_SHADER_DIR", "VORELAN_ENHANCE_NEURAL_BUDGET_MS", "VORELAN_ENHANCE_UPSCALER"}) {
      unsetenv(name);
    }
  }
  void network(const char* name) {
    testing::write_upscaler(dir_.path() / "shaders" / "vsr", name,
                            testing::unet_specs(16, {4, 4, 4, 4, 4}, 4, 48), testing::zero_fill());
  }
  keel::core::testing::TempDir dir_;
};

TEST_F(WorkerProbeTest, NetworkMethodIsDescribedOnlyWhenItsFilesAreThere) {
  EXPECT_FALSE(method_description("neural-low"));
  ServiceOptions options;
  auto_pick(options);
  EXPECT_FALSE(options.neural_ms);
  EXPECT_NE(options.upscaler, "neural");
  network("neural-low");
  EXPECT_EQ(method_description("neural-low"), "neural-low, GPU (Metal 4)");
}

// The network is timed as streams run it, one 1080p picture made 4K; budgets far from any
// time it takes keep the test off this machine's speed.
TEST_F(WorkerProbeTest, TheNetworkIsTheDefaultOnlyWithinItsBudget) {
  network("neural-low");
  struct Case {
    const char* budget;
    const char* upscaler;
  } cases[] = {{"1000000", "neural"}, {"-1", "bicubic"}};
  for (const auto& c : cases) {
    setenv("VORELAN_ENHANCE_NEURAL_BUDGET_MS", c.budget, 1);
    ServiceOptions options;
    auto_pick(options);
    EXPECT_EQ(options.upscaler, c.upscaler) << c.budget;
    EXPECT_EQ(options.neural_ms.has_value(), options.upscaler == "neural");
    // The students never run on the GPU.
    EXPECT_FALSE(options.student_ms);
  }
}

TEST_F(WorkerProbeTest, TheNamedAiUpscalerIsItsBaseNetwork) {
  network("neural-low");
  setenv("VORELAN_ENHANCE_UPSCALER", "neural", 1);
  const auto r = run_probe(probe_encoder(), "chip", [] { return false; });
  EXPECT_EQ(r.status, 0) << r.line;
  EXPECT_NE(r.line.find(" SHADER upscale available (neural-low, GPU (Metal 4)) "),
            std::string::npos)
      << r.line;
}

}  // namespace
}  // namespace sheenvale
