// GPU upscaling of one 1080p picture to 2160p: bilinear, bicubic and a test hook shader (a 2x
// nearest-neighbour luma pass) on the Vulkan device found, each interleaved with swscale's
// bicubic on the processor over the same picture. Prints device and wall ms a picture, the
// medians of the pairs and the ratio's median and spread. VORELAN_GPU_ALLOW_CPU=1 admits a
// processor device such as lavapipe.
extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keel/core/testing/temp_dir.hpp"
#include "shaders/test_shaders.hpp"
#include "sheenvale/shaders/shader_scaler.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sheenvale::Picture;

constexpr int kInW = 1920, kInH = 1080, kOutW = 3840, kOutH = 2160;
constexpr int kPairs = 5;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Picture test_picture() {
  Picture p = Picture::blank(kInW, kInH);
  for (int y = 0; y < kInH; ++y) {
    for (int x = 0; x < kInW; ++x) {
      p.luma[static_cast<std::size_t>(y) * kInW + x] =
          static_cast<std::uint16_t>((64 + (x * 7 + y * 3) % 876) << 6);
    }
  }
  for (std::size_t i = 0; i < p.chroma.size(); ++i) {
    p.chroma[i] = static_cast<std::uint16_t>((64 + (i * 5) % 876) << 6);
  }
  return p;
}

// swscale's bicubic between the worker's two-plane layout (P010) at both ends.
class Swscale {
 public:
  Swscale() {
    ctx_ = sws_getContext(kInW, kInH, AV_PIX_FMT_P010LE, kOutW, kOutH, AV_PIX_FMT_P010LE,
                          SWS_BICUBIC, nullptr, nullptr, nullptr);
    out_ = Picture::blank(kOutW, kOutH);
  }
  ~Swscale() { sws_freeContext(ctx_); }
  bool ok() const { return ctx_ != nullptr; }
  void run(const Picture& in) {
    const std::uint8_t* src[] = {reinterpret_cast<const std::uint8_t*>(in.luma.data()),
                                 reinterpret_cast<const std::uint8_t*>(in.chroma.data())};
    const int src_stride[] = {kInW * 2, kInW * 2};
    std::uint8_t* dst[] = {reinterpret_cast<std::uint8_t*>(out_.luma.data()),
                           reinterpret_cast<std::uint8_t*>(out_.chroma.data())};
    const int dst_stride[] = {kOutW * 2, kOutW * 2};
    sws_scale(ctx_, src, src_stride, 0, kInH, dst, dst_stride);
  }

 private:
  SwsContext* ctx_ = nullptr;
  Picture out_;
};

}  // namespace

int main() {
  keel::core::testing::TempDir dir;
  sheenvale::testing::write_shader(dir / "shaders", "nearest-test",
                                   sheenvale::testing::kNearestJson,
                                   sheenvale::testing::kNearestComp);
  setenv("VORELAN_SHADER_DIR", (dir / "shaders").c_str(), 1);
  Swscale sws;
  if (!sws.ok()) {
    std::fprintf(stderr, "swscale cannot scale P010 here\n");
    return 1;
  }
  const Picture in = test_picture();
  std::printf("1920x1080 -> 3840x2160, %d interleaved pairs after 2 warm-up runs each\n", kPairs);
  bool named = false;
  for (const char* name : {"bilinear", "bicubic", "nearest-test"}) {
    auto scaler = sheenvale::ShaderScaler::make(sheenvale::ScaleMethod::parse(name), kInW, kInH,
                                                kOutW, kOutH);
    if (!scaler) {
      std::fprintf(stderr, "%s: %s\n", name, scaler.error().description.c_str());
      return 1;
    }
    if (!named) {
      std::printf("device: %s\n", (*scaler)->device_name().c_str());
      std::printf("%-24s %10s %10s %14s %16s\n", "method", "gpu ms", "wall ms", "swscale ms",
                  "swscale/wall");
      named = true;
    }
    for (int i = 0; i < 2; ++i) {
      (void)(*scaler)->scale(in);
      sws.run(in);
    }
    (void)(*scaler)->take_both();
    std::vector<double> gpu, wall, cpu, ratio;
    for (int pair = 0; pair < kPairs; ++pair) {
      // Both sides timed the same way: the call as the caller sees it, read-back included.
      auto began = Clock::now();
      auto out = (*scaler)->scale(in);
      double call_ms = ms_since(began);
      if (!out) {
        std::fprintf(stderr, "%s: %s\n", name, out.error().description.c_str());
        return 1;
      }
      auto [g, w] = (*scaler)->take_both();
      (void)w;
      began = Clock::now();
      sws.run(in);
      double s = ms_since(began);
      gpu.push_back(g);
      wall.push_back(call_ms);
      cpu.push_back(s);
      ratio.push_back(s / call_ms);
    }
    auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("%-24s %10.2f %10.2f %14.2f %8.2fx (%.2f-%.2f)\n", (*scaler)->description().c_str(),
                median(gpu), median(wall), median(cpu), median(ratio), *lo, *hi);
  }
  return 0;
}
