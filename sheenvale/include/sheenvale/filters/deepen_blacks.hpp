#pragma once

#include <memory>
#include <tl/expected.hpp>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/picture.hpp"
#include "sheenvale/gpu/commands.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/gpu/image.hpp"
#include "sheenvale/gpu/pipeline.hpp"

namespace sheenvale {

/// The last filter of an enhanced stream: follows how far above black the darkest part of the
/// pictures sits (the black floor, a fraction of the video range) over presentation time, and
/// bends the low end of the luma curve so the floor lands near black; luma from half the range
/// up keeps its code. Call `measure` and then `apply` on each picture, in presentation order.
/// Used by one thread at a time.
class DeepenBlacks {
 public:
  /// Fails with "No Metal device." or the kernel's compile error.
  static tl::expected<std::unique_ptr<DeepenBlacks>, EnhanceError> make();

  /// Takes the picture's floor (the 1-percent point of 144 × 256 luma samples of its central
  /// 60 percent) into the smoothed floor, moved 0.125 × dt of the way (dt in seconds since the
  /// last measurement taken, at most 1), and sets the curve from it. A floor of 0.15 or more,
  /// or a picture without luma, changes nothing. Never fails.
  void measure(const Picture& picture, double pts);
  /// The filtered picture, or `picture` itself while the curve is off (`lift` 0). Fails with an
  /// EnhanceError; the measured state stays as it was.
  tl::expected<std::shared_ptr<const Picture>, EnhanceError> apply(
      const std::shared_ptr<const Picture>& picture);
  /// Nothing measured yet: floor -1, lift 0, floor time 0 (the start of a run).
  void reset();

  /// The smoothed floor; negative before the first measurement.
  float floor() const noexcept { return floor_; }
  /// The curve's strength: a pixel at the floor (up to 0.12) goes to 0.016 of the range.
  float lift() const noexcept { return lift_; }
  /// Presentation time of the last measurement taken into the floor.
  double floor_pts() const noexcept { return floor_pts_; }

 private:
  DeepenBlacks() = default;
  tl::expected<void, EnhanceError> ready(int width, int height);

  float floor_ = -1;
  float lift_ = 0;
  double floor_pts_ = 0;
  std::shared_ptr<gpu::Device> device_;
  std::unique_ptr<gpu::Pipeline> luma_, chroma_;
  std::unique_ptr<gpu::Commands> commands_;
  // Planes and transfer buffers of the size last filtered; made again when it changes.
  int width_ = 0, height_ = 0;
  std::unique_ptr<gpu::Buffer> up_, down_;
  std::unique_ptr<gpu::Image> in_luma_, in_chroma_, out_luma_, out_chroma_;
  PicturePool pool_{6};
};

}  // namespace sheenvale
