// The GPU U-Net's forward time per picture beside the plain processor reference on one core.
// By default a 512x288 picture (the network at 256x144 after the 2x2 fold) so a processor
// device such as lavapipe finishes in seconds; --1080p runs the real size (960x544).
//   tensor_net_bench [--1080p] [--runs N] [--width W]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sheenvale/gpu/device.hpp"
#include "sheenvale/nets/reference.hpp"
#include "sheenvale/nets/tensor_net.hpp"

namespace nets = sheenvale::nets;

namespace {

// A seeded network of the upscaler family: 16 inputs, `width` channels at every level, a
// head of `width` channels and 48 outputs.
nets::LayerTable seeded_table(std::shared_ptr<sheenvale::gpu::Device> device, int width) {
  // The fixed seed gives the same weights on each run of one build. The layers draw from this one
  // generator in turn, so adding or reordering an add call below changes the values of the layers
  // after it.
  std::mt19937 gen(42);
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  nets::LayerTable table;
  const nets::Precision precision = nets::storage_precision(*device);
  // Fills one layer with cout * cin * k * k weights and one bias per output channel:
  // encoder0.conv0 at width 32 gets 32 * 16 * 9 = 4608 weights and 32 biases. The layer records
  // the precision its buffers were made with, so the two must stay the same.
  auto add = [&](const std::string& name, int cout, int cin, int k) {
    std::vector<float> w(static_cast<std::size_t>(cout * cin * k * k)), b(cout);
    for (float& v : w) v = d(gen);
    for (float& v : b) v = d(gen);
    auto wb = nets::shared_values(device, w, precision);
    auto bb = nets::shared_values(device, b, precision);
    if (!wb || !bb) {
      std::fprintf(stderr, "no buffer\n");
      std::exit(1);
    }
    table[name] = nets::TensorLayer{cout, cin, k, std::move(*wb), std::move(*bb), precision};
  };
  // Input channels of the next encoder level: 16 for encoder0, then `width` for the other four.
  int cx = 16;
  for (int i = 0; i < 5; ++i) {
    const std::string b = "encoder" + std::to_string(i);
    add(b + ".conv0", width, cx, 3);
    add(b + ".conv1", width, width, 3);
    add(b + ".shortcut", width, cx, 1);
    cx = width;
  }
  for (int j = 0; j < 4; ++j) {
    const std::string b = "decoder" + std::to_string(j);
    add(b + ".upsample", width, width, 3);
    // Twice the width goes in, as in a U-Net, where the upsampled channels are joined with those
    // of an encoder level. The shortcut takes the same input.
    add(b + ".conv0", width, 2 * width, 3);
    add(b + ".conv1", width, width, 3);
    add(b + ".shortcut", width, 2 * width, 1);
  }
  add("output.conv", width, width, 3);
  add("output.project", 48, width, 1);
  return table;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int pw = 512, ph = 288, runs = 5, width = 32;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--1080p") == 0) {
      pw = 1920;
      // 1088 rather than 1080, since half of it, 544, halves evenly four more times (272, 136, 68,
      // 34), while 540 turns odd at 135.
      ph = 1088;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      // At least one counted run, so that the medians below have an element to read; atoi gives 0
      // for text that is not a number.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--width") == 0 && i + 1 < argc) {
      width = std::clamp(std::atoi(argv[++i]), 4, 128);
    }
  }
  auto device = sheenvale::gpu::Device::shared();
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().text().c_str());
    return 1;
  }
  const int w = pw / 2, h = ph / 2;
  nets::LayerTable table = seeded_table(*device, width);
  auto net = nets::TensorNet::build(*device, table, nets::Names::upscaler(), "bench", w, h, 2);
  if (!net) {
    std::fprintf(stderr, "%s\n", net.error().text().c_str());
    return 1;
  }
  // Sixteen values per network pixel: 256 * 144 * 16 = 589,824 by default. The cast comes first so
  // that the product is computed in size_t.
  std::vector<float> input(static_cast<std::size_t>(w) * h * 16);
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> d(-1, 1);
  for (float& v : input) v = d(gen);

  std::vector<double> gpu, wall;
  std::vector<float> out;
  // One pass more than `runs`: 5 makes six passes, of which five are timed.
  for (int r = 0; r <= runs; ++r) {
    auto t = std::chrono::steady_clock::now();
    auto got = (*net)->run(input);
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().text().c_str());
      return 1;
    }
    // The first run pays for first use of the pipelines: not counted.
    if (r > 0) {
      wall.push_back(ms_since(t));
      gpu.push_back((*net)->last_gpu_ms());
    }
    // Each pass gets the same input, so the last output kept here can stand for them all in the
    // comparison with the reference.
    out = std::move(*got);
  }
  // Sorted apart, so the two medians may come from different runs. For an even count the index
  // size / 2 takes the upper of the middle two.
  std::sort(gpu.begin(), gpu.end());
  std::sort(wall.begin(), wall.end());

  auto t = std::chrono::steady_clock::now();
  // The same table, input and precision as the GPU's, so that the outputs can be compared value by
  // value. This is timed once, with no warm-up pass.
  auto want = nets::reference_forward(table, nets::Names::upscaler(), "bench", w, h, input,
                                      (*net)->precision());
  const double cpu_ms = ms_since(t);
  if (!want) {
    std::fprintf(stderr, "%s\n", want.error().text().c_str());
    return 1;
  }
  // The scale starts just above zero so that an all-zero reference does not divide by zero. A
  // largest difference of 0.002 against a largest reference value of 4 prints as 5.00e-04.
  double diff = 0, scale = 1e-6;
  for (std::size_t i = 0; i < want->size(); ++i) {
    diff = std::max(diff, static_cast<double>(std::abs(out[i] - (*want)[i])));
    scale = std::max(scale, static_cast<double>(std::abs((*want)[i])));
  }
  std::printf("device: %s (%s storage)\n", (*device)->name().c_str(),
              (*net)->precision() == nets::Precision::Half ? "half" : "single");
  std::printf("picture %dx%d, network %dx%d, %d channels a level, %zu launches\n", pw, ph, w, h,
              width, (*net)->steps().size());
  std::printf("GPU forward: median %.2f ms device, %.2f ms wall (%d runs)\n", gpu[gpu.size() / 2],
              wall[wall.size() / 2], runs);
  std::printf("CPU reference, one core: %.2f ms\n", cpu_ms);
  std::printf("largest difference: %.2e of the output's scale\n", diff / scale);
  if (pw != 1920) std::printf("(a smaller picture by default; --1080p times the real size)\n");
  return 0;
}
