#pragma once

// Writers of network files in the formats the loaders read: no network weights ship, so the
// tests make zero, constant and seeded networks of their own, small.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/nets/half.hpp"

namespace sheenvale::testing {

/// How long a whole run of the networks over many pictures may take on the processor's Vulkan
/// device: about five minutes on two cores, where it is the only test running (CTest counts
/// these tests as four slots). Waits for it end as soon as the run does.
inline constexpr std::chrono::seconds kProcessorDeviceRun{1200};

struct LayerSpec {
  std::string name;
  int cout = 0;
  int cin = 0;
  int k = 3;
};

/// The layers of an upscaler-family U-Net with channel widths w0..w4 by level, `in` input
/// channels, a head of `mid` channels and `out` outputs.
inline std::vector<LayerSpec> unet_specs(int in, std::array<int, 5> w, int mid, int out) {
  std::vector<LayerSpec> s;
  int cx = in;
  for (int i = 0; i < 5; ++i) {
    const std::string b = "encoder" + std::to_string(i);
    s.push_back({b + ".conv0", w[i], cx, 3});
    s.push_back({b + ".conv1", w[i], w[i], 3});
    s.push_back({b + ".shortcut", w[i], cx, 1});
    cx = w[i];
  }
  int cy = w[4];
  for (int j = 0; j < 4; ++j) {
    const int skip = w[3 - j];
    const std::string b = "decoder" + std::to_string(j);
    s.push_back({b + ".upsample", skip, cy, 3});
    s.push_back({b + ".conv0", skip, 2 * skip, 3});
    s.push_back({b + ".conv1", skip, skip, 3});
    s.push_back({b + ".shortcut", skip, 2 * skip, 1});
    cy = skip;
  }
  s.push_back({"output.conv", mid, cy, 3});
  s.push_back({"output.project", out, mid, 1});
  return s;
}

/// A value for (layer index, element index, is bias); the element index runs in the file's
/// order (output, input, row, column).
using Fill = std::function<float(std::size_t, std::size_t, bool)>;

inline Fill zero_fill() {
  return [](std::size_t, std::size_t, bool) { return 0.0f; };
}

/// Uniform values in ±`scale` from a fixed seed.
inline Fill seeded_fill(unsigned seed, float scale) {
  auto gen = std::make_shared<std::mt19937>(seed);
  return [gen, scale](std::size_t, std::size_t, bool) {
    std::uniform_real_distribution<float> d(-scale, scale);
    return d(*gen);
  };
}

/// Writes "<dir>/<name>.json" and "<dir>/<name>.bin"; extra manifest members may be set with
/// `edit` before it is written. Returns the manifest path.
inline std::filesystem::path write_upscaler(
    const std::filesystem::path& dir, const std::string& name, const std::vector<LayerSpec>& specs,
    const Fill& fill, std::function<void(keel::core::json::Value&)> edit = {}) {
  namespace json = keel::core::json;
  std::filesystem::create_directories(dir);
  std::vector<std::uint16_t> halves;
  json::Value layers = json::Value::array();
  for (std::size_t li = 0; li < specs.size(); ++li) {
    const LayerSpec& l = specs[li];
    json::Value entry = json::Value::object();
    entry["name"] = l.name;
    entry["cout"] = l.cout;
    entry["cin"] = l.cin;
    entry["k"] = l.k;
    entry["weight"] = halves.size() * 2;
    const std::size_t n = static_cast<std::size_t>(l.cout) * l.cin * l.k * l.k;
    for (std::size_t i = 0; i < n; ++i) halves.push_back(nets::to_half(fill(li, i, false)));
    entry["bias"] = halves.size() * 2;
    for (int i = 0; i < l.cout; ++i) {
      halves.push_back(nets::to_half(fill(li, static_cast<std::size_t>(i), true)));
    }
    layers.push_back(entry);
  }
  json::Value doc = json::Value::object();
  doc["layers"] = layers;
  if (edit) edit(doc);
  const auto manifest = dir / (name + ".json");
  std::ofstream(manifest) << doc.dump();
  std::ofstream bin(dir / (name + ".bin"), std::ios::binary);
  bin.write(reinterpret_cast<const char*>(halves.data()),
            static_cast<std::streamsize>(halves.size() * 2));
  return manifest;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

/// A shader folder of its own in a temp folder (VORELAN_SHADER_DIR) and the GPU, lavapipe
/// allowed.
class NetFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VORELAN_GPU_ALLOW_CPU", "1", 1);
    // Compiled kernels shared by the test programs and the workers they start.
    setenv("VORELAN_ENHANCE_KERNEL_CACHE",
           (std::filesystem::temp_directory_path() / "sheenvale-kernels").c_str(), 0);
    folder_ = dir_.path() / "shaders";
    std::filesystem::create_directories(folder_);
    setenv("VORELAN_SHADER_DIR", folder_.c_str(), 1);
    auto device = gpu::Device::shared();
    ASSERT_TRUE(device) << device.error().text();
    device_ = *device;
  }
  void TearDown() override { unsetenv("VORELAN_SHADER_DIR"); }

  keel::core::testing::TempDir dir_;
  std::filesystem::path folder_;
  std::shared_ptr<gpu::Device> device_;
};

}  // namespace sheenvale::testing
