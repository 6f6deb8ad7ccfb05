/*
 * Resizes 16-bit pictures on the processor with a separable Catmull-Rom filter. The positions and
 * weights are worked out once per output column and row, then each plane is scaled across into a
 * float buffer and down from there into the output. The scaler class wraps this with a size check
 * and timing, and the pipeline also calls the plain function when no matching upscaler is at hand.
 */
#include "sheenvale/run/bicubic.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace sheenvale {
namespace {

struct Tap {
  std::array<int, 4> at;
  std::array<float, 4> weight;
};

float catmull_rom(float x) {
  x = std::abs(x);
  if (x < 1) return 1.5f * x * x * x - 2.5f * x * x + 1;
  if (x < 2) return -0.5f * x * x * x + 2.5f * x * x - 4 * x + 2;
  return 0;
}

// Pixel centres are aligned, hence the two halves. Going from 1920 to 3840, output 1 has its
// centre at 0.25 and reads samples -1 to 2, clamped to 0, 0, 1, 2, with weights of about -0.07,
// 0.87, 0.23 and -0.02, which add up to 1.
std::vector<Tap> taps(int from, int to) {
  std::vector<Tap> out(static_cast<std::size_t>(to));
  double step = static_cast<double>(from) / to;
  for (int i = 0; i < to; ++i) {
    double centre = (i + 0.5) * step - 0.5;
    int base = static_cast<int>(std::floor(centre));
    auto frac = static_cast<float>(centre - base);
    Tap& t = out[static_cast<std::size_t>(i)];
    for (int k = 0; k < 4; ++k) {
      t.at[k] = std::clamp(base - 1 + k, 0, from - 1);
      t.weight[k] = catmull_rom(frac - static_cast<float>(k - 1));
    }
  }
  return out;
}

// One plane of `channels` interleaved samples a pixel.
void scale_plane(const std::uint16_t* in, int in_w, int in_h, std::uint16_t* out, int out_w,
                 int out_h, int channels) {
  auto xs = taps(in_w, out_w);
  auto ys = taps(in_h, out_h);
  // Floats keep the overshoot and negative values of the first pass, so rounding and clamping
  // happen just once, at the end.
  std::vector<float> rows(static_cast<std::size_t>(out_w) * channels * in_h);
  for (int y = 0; y < in_h; ++y) {
    const std::uint16_t* src = in + static_cast<std::size_t>(y) * in_w * channels;
    float* dst = rows.data() + static_cast<std::size_t>(y) * out_w * channels;
    for (int x = 0; x < out_w; ++x) {
      const Tap& t = xs[static_cast<std::size_t>(x)];
      for (int c = 0; c < channels; ++c) {
        float sum = 0;
        for (int k = 0; k < 4; ++k) sum += t.weight[k] * src[t.at[k] * channels + c];
        dst[x * channels + c] = sum;
      }
    }
  }
  const std::size_t stride = static_cast<std::size_t>(out_w) * channels;
  for (int y = 0; y < out_h; ++y) {
    const Tap& t = ys[static_cast<std::size_t>(y)];
    std::uint16_t* dst = out + static_cast<std::size_t>(y) * stride;
    for (std::size_t i = 0; i < stride; ++i) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += t.weight[k] * rows[t.at[k] * stride + i];
      // The half turns truncation into rounding, and the clamp must come before the cast, since
      // converting an out-of-range float is undefined.
      dst[i] = static_cast<std::uint16_t>(std::clamp(sum + 0.5f, 0.0f, 65535.0f));
    }
  }
}

}  // namespace

Picture scale_bicubic(const Picture& in, int width, int height) {
  Picture out = Picture::blank(width, height);
  // Below two pixels a halved chroma side would be zero, leaving the taps no sample to clamp to.
  if (in.width < 2 || in.height < 2) return out;
  scale_plane(in.luma.data(), in.width, in.height, out.luma.data(), width, height, 1);
  // Chroma has half the size each way, with two interleaved samples a pixel.
  scale_plane(in.chroma.data(), in.width / 2, in.height / 2, out.chroma.data(), width / 2,
              height / 2, 2);
  return out;
}

ScaledPicture BicubicScaler::scale(const Picture& in) {
  if (in.width != in_width_ || in.height != in_height_) {
    return tl::make_unexpected(
        EnhanceError("The bicubic upscaler was made for " + std::to_string(in_width_) + "x" +
                     std::to_string(in_height_) + " pictures, not " + std::to_string(in.width) +
                     "x" + std::to_string(in.height) + "."));
  }
  const auto began = std::chrono::steady_clock::now();
  auto out = std::make_shared<Picture>(scale_bicubic(in, out_width_, out_height_));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  timing_.gpu_ms += ms;
  timing_.wall_ms += ms;
  timing_.calls += 1;
  return out;
}

ScaledPicture BicubicScaler::scale(const Picture& in, const Beside& beside) {
  if (beside) {
    // The side work runs to its end before the scaling, on the same thread; its error skips the
    // scaling, and its time stays out of `timing_`.
    if (auto done = beside(); !done) return tl::make_unexpected(done.error());
  }
  return scale(in);
}

}  // namespace sheenvale
