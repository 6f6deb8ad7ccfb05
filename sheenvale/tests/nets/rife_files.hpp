#pragma once

// Writers of "rife-lite" network files: small nets whose values the tests choose, from zero
// nets with a constant flow and mask to seeded ones.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "keel/core/json.hpp"
#include "sheenvale/nets/half.hpp"

namespace sheenvale::testing {

struct RifeLayerSpec {
  std::string name;
  int cin, cout, k, stride;
};

/// Every layer the nets read, `c0` and `c1` channels in the blocks.
inline std::vector<RifeLayerSpec> rife_specs(int c0 = 8, int c1 = 8) {
  std::vector<RifeLayerSpec> l = {{"head.cnn0", 8, 16, 3, 2},
                                  {"head.cnn1", 16, 16, 3, 1},
                                  {"head.cnn2", 16, 16, 3, 1},
                                  {"head.cnn3", 16, 4, 4, 2}};
  for (int j = 0; j < 5; ++j) {
    const std::string b = "block" + std::to_string(j);
    l.push_back({b + ".conv0", j == 0 ? 16 : 32, c0, 3, 2});
    l.push_back({b + ".conv1", c0, c1, 3, 2});
    for (int r = 0; r < 8; ++r) l.push_back({b + ".res" + std::to_string(r), c1, c1, 3, 1});
    l.push_back({b + ".last", c1, j == 4 ? 24 : 64, 4, 2});
  }
  return l;
}

/// A value for (layer, element index in the file's order, is bias).
using RifeFill = std::function<float(const RifeLayerSpec&, std::size_t, bool)>;

/// Zero weights; the last block's biases give the flow (x, y into the first picture, x, y
/// into the second, in work pixels) and the mask (before the logistic function) everywhere.
inline RifeFill constant_flow(float fx0, float fy0, float fx1, float fy1, float mask) {
  return [=](const RifeLayerSpec& l, std::size_t i, bool bias) {
    if (!bias || l.name != "block4.last" || i >= 20) return 0.0f;
    const float flow[5] = {fx0, fy0, fx1, fy1, mask};
    return flow[i / 4];
  };
}

/// Uniform values in ±`scale` from a fixed seed.
inline RifeFill seeded_rife(unsigned seed, float scale) {
  auto gen = std::make_shared<std::mt19937>(seed);
  return [gen, scale](const RifeLayerSpec&, std::size_t, bool) {
    std::uniform_real_distribution<float> d(-scale, scale);
    return d(*gen);
  };
}

/// Writes "<dir>/rife-lite.json" and ".bin"; returns the manifest's path. `edit` may change
/// the manifest before it is written and `trim` drops bytes off the weight file's end.
inline std::filesystem::path write_rife(
    const std::filesystem::path& dir, const std::vector<RifeLayerSpec>& specs, const RifeFill& fill,
    std::vector<int> scales = {16, 8, 4, 2, 1},
    const std::function<void(keel::core::json::Value&)>& edit = {}, std::size_t trim = 0) {
  namespace json = keel::core::json;
  std::vector<std::uint16_t> halves;
  json::Value list = json::Value::array();
  for (const RifeLayerSpec& l : specs) {
    json::Value e = json::Value::object();
    e["name"] = l.name;
    e["cin"] = l.cin;
    e["cout"] = l.cout;
    e["k"] = l.k;
    e["stride"] = l.stride;
    e["weight"] = halves.size() * 2;
    const std::size_t n = static_cast<std::size_t>(l.k * l.k * l.cin * l.cout);
    for (std::size_t i = 0; i < n; ++i) halves.push_back(nets::to_half(fill(l, i, false)));
    e["bias"] = halves.size() * 2;
    for (int i = 0; i < l.cout; ++i) {
      halves.push_back(nets::to_half(fill(l, static_cast<std::size_t>(i), true)));
    }
    list.push_back(e);
  }
  json::Value doc = json::Value::object();
  doc["layers"] = list;
  doc["scales"] = scales;
  if (edit) edit(doc);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "rife-lite.json") << doc.dump();
  std::ofstream bin(dir / "rife-lite.bin", std::ios::binary);
  bin.write(reinterpret_cast<const char*>(halves.data()),
            static_cast<std::streamsize>(halves.size() * 2 - std::min(trim, halves.size() * 2)));
  return dir / "rife-lite.json";
}

}  // namespace sheenvale::testing
