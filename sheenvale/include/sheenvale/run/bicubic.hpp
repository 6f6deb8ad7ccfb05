#pragma once

#include <chrono>

#include "sheenvale/base/picture.hpp"
#include "sheenvale/scale/picture_scaler.hpp"

namespace sheenvale {

/// The upscaler this worker runs on the processor; its method name and its description.
inline constexpr const char* kBicubic = "bicubic";
inline constexpr const char* kBicubicDescription = "bicubic (Catmull-Rom)";

/// `in` scaled to `width` × `height` (both even) with the Catmull-Rom cubic, plane by plane.
Picture scale_bicubic(const Picture& in, int width, int height);

/// The processor's bicubic upscaler as the run's other upscalers are: fixed sizes, one new
/// picture a call. Work given to run beside is submitted first, so a GPU stage overlaps the
/// resampling. Its time is wall-clock time (there is no device time).
class BicubicScaler final : public PictureScaler {
 public:
  BicubicScaler(int in_width, int in_height, int out_width, int out_height)
      : in_width_(in_width),
        in_height_(in_height),
        out_width_(out_width),
        out_height_(out_height) {}

  const ScaleMethod& method() const override { return method_; }
  int in_width() const override { return in_width_; }
  int in_height() const override { return in_height_; }
  int out_width() const override { return out_width_; }
  int out_height() const override { return out_height_; }
  std::optional<std::string> license() const override { return std::nullopt; }
  ScaledPicture scale(const Picture& in) override;
  ScaledPicture scale(const Picture& in, const Beside& beside) override;
  double take_ms(bool wall) override { return timing_.take_ms(wall); }

 private:
  const ScaleMethod method_ = ScaleMethod::bicubic();
  const int in_width_, in_height_, out_width_, out_height_;
  ScaleTiming timing_;
};

}  // namespace sheenvale
