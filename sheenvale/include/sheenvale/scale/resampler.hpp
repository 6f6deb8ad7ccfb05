#pragma once

#include <memory>
#include <tl/expected.hpp>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/gpu/commands.hpp"
#include "sheenvale/gpu/pipeline.hpp"

namespace sheenvale {

/// The resampling kernel, one thread per target texel in groups of 16 × 16: the same size
/// copies texels; otherwise bilinear (the sampler's linear filter, clamped to the edge) or
/// Catmull-Rom bicubic over 4 × 4 texels with clamped coordinates, clamped to 0 to 1.
class Resampler {
 public:
  enum class Mode : std::uint32_t { Bilinear = 0, Bicubic = 1 };

  /// Compiles the kernel for luma (R16Unorm) and chroma (RG16Unorm) targets.
  static tl::expected<std::unique_ptr<Resampler>, EnhanceError> make(
      std::shared_ptr<gpu::Device> device);

  /// Records `from` resampled into `to`, which is R16Unorm or RG16Unorm.
  tl::expected<void, EnhanceError> record(gpu::Commands& commands, const gpu::Image& from,
                                          const gpu::Image& to, Mode mode) const;

 private:
  std::unique_ptr<gpu::Pipeline> luma_;
  std::unique_ptr<gpu::Pipeline> chroma_;
};

}  // namespace sheenvale
