#include "sheenvale/filters/deepen_blacks.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "sheenvale/base/log.hpp"

namespace sheenvale {
namespace {

// One thread a 2 × 2 luma block: the luma kernel writes the block, the chroma kernel its
// chroma pair, scaled toward neutral by the block's mean luma ratio. Written samples are whole
// 10-bit codes, so a pixel the curve leaves alone keeps its code exactly.
constexpr const char* kDeepen = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(binding = 0, TARGET_FORMAT) uniform writeonly image2D dst;
layout(binding = 1) uniform sampler2D luma;
#if CHROMA
layout(binding = 2) uniform sampler2D chroma;
#endif
layout(push_constant) uniform Curve { float lift; float knee; } curve;

float to_unorm(float code) { return floor(code + 0.5) * 64.0 / 65535.0; }

void main() {
  ivec2 g = ivec2(gl_GlobalInvocationID.xy);
  ivec2 lsize = textureSize(luma, 0);
  if (any(greaterThanEqual(g, (lsize + 1) / 2))) return;
  float k = 0.0;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      ivec2 q = min(2 * g + ivec2(i, j), lsize - 1);
      float y = (texelFetch(luma, q, 0).r * 65535.0 / 64.0 - 64.0) / 876.0;
      float t = clamp(1.0 - y / curve.knee, 0.0, 1.0);
      float bent = y - curve.lift * t * t;
      float r = y > 0.0001 ? clamp(bent / y, 0.0, 1.0) : 0.0;
      k += r;
#if !CHROMA
      imageStore(dst, q, vec4(to_unorm(clamp(y * r, 0.0, 1.0) * 876.0 + 64.0)));
#endif
    }
  }
#if CHROMA
  vec2 c = (texelFetch(chroma, g, 0).rg * 65535.0 / 64.0 - 512.0) / 896.0;
  vec2 codes = c * (k / 4.0) * 896.0 + 512.0;
  imageStore(dst, g, vec4(to_unorm(codes.x), to_unorm(codes.y), 0.0, 0.0));
#endif
}
)";

tl::expected<std::unique_ptr<gpu::Pipeline>, EnhanceError> build(
    const std::shared_ptr<gpu::Device>& device, bool chroma) {
  auto spirv = gpu::compile_glsl(
      kDeepen, "deepen.comp",
      {{"CHROMA", chroma ? "1" : "0"}, {"TARGET_FORMAT", chroma ? "rg16" : "r16"}});
  if (!spirv) {
    return tl::make_unexpected(
        EnhanceError("The Deepen blacks kernel did not compile: " + spirv.error()));
  }
  return gpu::Pipeline::make(device, *spirv, gpu::Layout{chroma ? 2u : 1u, 8}, 16, 16);
}

// The 1-percent point of the histogram is the floor.
constexpr int kRows = 144;
constexpr int kColumns = 256;
constexpr int kThreshold = (kRows * kColumns + 99) / 100;
// At or above this the picture has no black to deepen.
constexpr float kHighestFloor = 0.15f;

}  // namespace

tl::expected<std::unique_ptr<DeepenBlacks>, EnhanceError> DeepenBlacks::make() {
  auto device = gpu::Device::shared();
  if (!device) {
    logf("deepen blacks: " + device.error().description);
    return tl::make_unexpected(EnhanceError("No Metal device."));
  }
  std::unique_ptr<DeepenBlacks> d(new DeepenBlacks());
  d->device_ = *device;
  auto luma = build(d->device_, false);
  if (!luma) return tl::make_unexpected(luma.error());
  auto chroma = build(d->device_, true);
  if (!chroma) return tl::make_unexpected(chroma.error());
  auto commands = gpu::Commands::make(d->device_);
  if (!commands) return tl::make_unexpected(EnhanceError("No Metal device."));
  d->luma_ = std::move(*luma);
  d->chroma_ = std::move(*chroma);
  d->commands_ = std::move(*commands);
  return d;
}

void DeepenBlacks::reset() {
  floor_ = -1;
  lift_ = 0;
  floor_pts_ = 0;
}

void DeepenBlacks::measure(const Picture& picture, double pts) {
  const int w = picture.width, h = picture.height;
  if (w <= 0 || h <= 0 || picture.luma.size() != static_cast<std::size_t>(w) * h) return;
  std::array<int, 256> bins{};
  for (int i = 0; i < kRows; ++i) {
    const int y = std::min(static_cast<int>(0.2 * h + i * 0.6 * h / kRows), h - 1);
    for (int j = 0; j < kColumns; ++j) {
      const int x = std::min(static_cast<int>(0.2 * w + j * 0.6 * w / kColumns), w - 1);
      const int code = picture.luma[static_cast<std::size_t>(y) * w + x] / 64;
      const double value = std::max((code - 64) / 876.0, 0.0);
      bins[static_cast<std::size_t>(std::min(static_cast<int>(value * 1024), 255))] += 1;
    }
  }
  int total = 0;
  int at = -1;
  for (int i = 0; i < 255; ++i) {
    total += bins[static_cast<std::size_t>(i)];
    if (total >= kThreshold) {
      at = i;
      break;
    }
  }
  if (at < 0) return;
  float f = (static_cast<float>(at) + 0.5f) / 1024;
  if (f >= kHighestFloor) return;
  if (floor_ >= 0) {
    // Time standing still or running back does not move the floor; a cut moves it as a fade.
    const double dt = pts - floor_pts_;
    const double w8 = dt <= 0 ? 0 : dt > 1 ? 0.125 : 0.125 * dt;
    f = static_cast<float>(floor_ + (f - floor_) * w8);
  }
  floor_ = f;
  floor_pts_ = pts;
  const float m = std::min(f, 0.12f);
  lift_ = m > 0.016f ? (m - 0.016f) / ((1 - 2 * m) * (1 - 2 * m)) : 0;
}

tl::expected<void, EnhanceError> DeepenBlacks::ready(int width, int height) {
  if (in_luma_ && width_ == width && height_ == height) return {};
  in_luma_.reset();
  const std::size_t luma = static_cast<std::size_t>(width) * height * 2;
  const std::size_t chroma = static_cast<std::size_t>(width / 2) * (height / 2) * 4;
  using gpu::PixelFormat;
  auto up = gpu::Buffer::make(device_, luma + chroma);
  auto down = gpu::Buffer::make(device_, luma + chroma);
  auto in_luma = gpu::Image::make(device_, PixelFormat::R16Unorm, width, height);
  auto in_chroma = gpu::Image::make(device_, PixelFormat::RG16Unorm, width / 2, height / 2);
  auto out_luma = gpu::Image::make(device_, PixelFormat::R16Unorm, width, height);
  auto out_chroma = gpu::Image::make(device_, PixelFormat::RG16Unorm, width / 2, height / 2);
  if (!up || !down || !in_luma || !in_chroma || !out_luma || !out_chroma) {
    return tl::make_unexpected(EnhanceError("No buffer for Deepen blacks."));
  }
  up_ = std::move(*up);
  down_ = std::move(*down);
  in_chroma_ = std::move(*in_chroma);
  out_luma_ = std::move(*out_luma);
  out_chroma_ = std::move(*out_chroma);
  in_luma_ = std::move(*in_luma);
  width_ = width;
  height_ = height;
  return {};
}

tl::expected<std::shared_ptr<const Picture>, EnhanceError> DeepenBlacks::apply(
    const std::shared_ptr<const Picture>& picture) {
  if (!(lift_ > 0)) return picture;
  const Picture& in = *picture;
  const int w = in.width, h = in.height;
  if (w < 2 || h < 2 || w % 2 != 0 || h % 2 != 0 || w > 16384 || h > 16384 ||
      in.luma.size() != static_cast<std::size_t>(w) * h ||
      in.chroma.size() != static_cast<std::size_t>(w) * (h / 2)) {
    return tl::make_unexpected(EnhanceError("No Metal texture for Deepen blacks."));
  }
  if (auto made = ready(w, h); !made) return tl::make_unexpected(made.error());
  const std::size_t luma_bytes = in.luma.size() * 2;
  std::memcpy(up_->data(), in.luma.data(), luma_bytes);
  std::memcpy(up_->data() + luma_bytes, in.chroma.data(), in.chroma.size() * 2);
  gpu::Commands& commands = *commands_;
  if (auto began = commands.begin(); !began) {
    return tl::make_unexpected(EnhanceError("No command buffer."));
  }
  commands.upload(*up_, 0, *in_luma_);
  commands.upload(*up_, luma_bytes, *in_chroma_);
  std::array<std::byte, 8> push;
  const std::array<float, 2> curve{lift_, 0.5f};
  std::memcpy(push.data(), curve.data(), sizeof(curve));
  const auto gx = gpu::groups_for(w / 2, 16), gy = gpu::groups_for(h / 2, 16);
  const gpu::Image* luma_in[] = {in_luma_.get()};
  const gpu::Image* both_in[] = {in_luma_.get(), in_chroma_.get()};
  auto step = commands.dispatch(*luma_, *out_luma_, luma_in, push, gx, gy);
  if (step) step = commands.dispatch(*chroma_, *out_chroma_, both_in, push, gx, gy);
  if (!step)
    return tl::make_unexpected(EnhanceError("Deepen blacks failed: " + step.error().text()));
  commands.download(*out_luma_, *down_, 0);
  commands.download(*out_chroma_, *down_, luma_bytes);
  auto done = commands.submit();
  if (done) done = commands.wait();
  if (!done)
    return tl::make_unexpected(EnhanceError("Deepen blacks failed: " + done.error().text()));
  std::shared_ptr<Picture> out = pool_.take(w, h);
  std::memcpy(out->luma.data(), down_->data(), luma_bytes);
  std::memcpy(out->chroma.data(), down_->data() + luma_bytes, in.chroma.size() * 2);
  return out;
}

}  // namespace sheenvale
