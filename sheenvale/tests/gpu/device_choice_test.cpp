/*
 * Checks how a Vulkan device is picked from a list of candidates, and how an environment variable
 * decides whether a processor device may be picked. The choice is returned as an index into the
 * list, or as nothing when no candidate qualifies.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "sheenvale/gpu/device.hpp"

namespace sheenvale::gpu {
namespace {

TEST(DeviceChoice, TakesTheBestKindAndTheProcessorOnlyWhenAllowed) {
  struct Case {
    std::vector<DeviceCandidate> devices;
    bool allow_cpu;
    std::optional<std::size_t> chosen;
  };
  const DeviceCandidate cpu{"llvmpipe", DeviceKind::Cpu, true};
  const DeviceCandidate discrete{"card", DeviceKind::Discrete, true};
  const DeviceCandidate integrated{"igpu", DeviceKind::Integrated, true};
  const DeviceCandidate virt{"vgpu", DeviceKind::Virtual, true};
  const DeviceCandidate broken{"old", DeviceKind::Discrete, false};
  const DeviceCandidate other{"odd", DeviceKind::Other, true};
  // Position in the list matters only between equals: the two integrated devices give index 0. A
  // candidate whose last field is false is passed over even if it is discrete, and kind Other is
  // refused even when the processor is allowed.
  const std::vector<Case> cases = {
      {{cpu, integrated, discrete}, false, 2},
      {{cpu, virt, integrated}, true, 2},
      {{cpu, virt}, false, 1},
      {{cpu}, false, std::nullopt},
      {{cpu}, true, 0},
      {{broken, cpu}, true, 1},
      {{other}, true, std::nullopt},
      {{integrated, integrated}, false, 0},
      {{}, true, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(choose_device(cases[i].devices, cases[i].allow_cpu), cases[i].chosen) << i;
  }
}

TEST(DeviceChoice, CpuRuleReadsTheEnvironment) {
  setenv("VORELAN_GPU_ALLOW_CPU", "0", 1);
  EXPECT_FALSE(cpu_allowed());
  setenv("VORELAN_GPU_ALLOW_CPU", "1", 1);
  EXPECT_TRUE(cpu_allowed());
}

}  // namespace
}  // namespace sheenvale::gpu
