/*
 * Resizes one image plane into another on the GPU, or copies it texel for texel when the sizes
 * match. Resampler::make builds the same shader twice, once per storage format, because the format
 * is fixed when the shader is compiled. record then picks a pipeline by the target's format and
 * adds one dispatch to the caller's command list, leaving submission to the caller.
 */
#include "sheenvale/scale/resampler.hpp"

#include <array>
#include <cstring>
#include <string>

namespace sheenvale {
namespace {

// In mode 1 each output texel blends 4x4 source texels, with coordinates clamped so that borders
// repeat. Halfway between texels the weights are -0.0625, 0.5625, 0.5625 and -0.0625. Source
// values 0, 1, 1, 0 then give 1.125, which is why the result is clamped before it is stored.
constexpr const char* kResample = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(binding = 0, TARGET_FORMAT) uniform writeonly image2D dst;
layout(binding = 1) uniform sampler2D src;
layout(push_constant) uniform Push { uint mode; } push;

vec4 weights(float f) {
  float f2 = f * f;
  float f3 = f2 * f;
  return vec4(-0.5 * f3 + f2 - 0.5 * f, 1.5 * f3 - 2.5 * f2 + 1.0,
              -1.5 * f3 + 2.0 * f2 + 0.5 * f, 0.5 * f3 - 0.5 * f2);
}

void main() {
  ivec2 d = ivec2(gl_GlobalInvocationID.xy);
  ivec2 dsize = imageSize(dst);
  if (d.x >= dsize.x || d.y >= dsize.y) return;
  ivec2 ssize = textureSize(src, 0);
  vec4 v;
  if (ssize == dsize) {
    v = texelFetch(src, d, 0);
  } else {
    vec2 uv = (vec2(d) + 0.5) / vec2(dsize);
    if (push.mode == 1u) {
      vec2 p = uv * vec2(ssize) - 0.5;
      vec2 b = floor(p);
      vec2 f = p - b;
      vec4 wx = weights(f.x);
      vec4 wy = weights(f.y);
      ivec2 base = ivec2(b) - 1;
      ivec2 last = ssize - 1;
      v = vec4(0.0);
      for (int j = 0; j < 4; ++j) {
        int y = clamp(base.y + j, 0, last.y);
        vec4 row = vec4(0.0);
        for (int i = 0; i < 4; ++i) {
          row += texelFetch(src, ivec2(clamp(base.x + i, 0, last.x), y), 0) * wx[i];
        }
        v += row * wy[j];
      }
    } else {
      v = textureLod(src, uv, 0.0);
    }
  }
  imageStore(dst, d, clamp(v, 0.0, 1.0));
}
)";

tl::expected<std::unique_ptr<gpu::Pipeline>, EnhanceError> build(
    const std::shared_ptr<gpu::Device>& device, const char* format) {
  auto spirv = gpu::compile_glsl(kResample, "resample.comp", {{"TARGET_FORMAT", format}});
  if (!spirv)
    return tl::make_unexpected(
        EnhanceError("The resample kernel did not compile: " + spirv.error()));
  // The 4 is the byte size of the shader's Push block and must match the array that record fills.
  return gpu::Pipeline::make(device, *spirv, gpu::Layout{1, 4}, 16, 16);
}

}  // namespace

tl::expected<std::unique_ptr<Resampler>, EnhanceError> Resampler::make(
    std::shared_ptr<gpu::Device> device) {
  std::unique_ptr<Resampler> r(new Resampler());
  auto luma = build(device, "r16");
  if (!luma) return tl::make_unexpected(luma.error());
  auto chroma = build(device, "rg16");
  if (!chroma) return tl::make_unexpected(chroma.error());
  // Members are set only once both builds have succeeded, so record can dereference either one
  // unchecked.
  r->luma_ = std::move(*luma);
  r->chroma_ = std::move(*chroma);
  return r;
}

tl::expected<void, EnhanceError> Resampler::record(gpu::Commands& commands, const gpu::Image& from,
                                                   const gpu::Image& to, Mode mode) const {
  // Any target other than RG16Unorm gets the r16 kernel.
  const gpu::Pipeline& pipeline = to.format() == gpu::PixelFormat::RG16Unorm ? *chroma_ : *luma_;
  std::array<std::byte, 4> push;
  const auto value = static_cast<std::uint32_t>(mode);
  std::memcpy(push.data(), &value, sizeof(value));
  const gpu::Image* inputs[] = {&from};
  return commands.dispatch(pipeline, to, inputs, push, gpu::groups_for(to.width(), 16),
                           gpu::groups_for(to.height(), 16));
}

}  // namespace sheenvale
