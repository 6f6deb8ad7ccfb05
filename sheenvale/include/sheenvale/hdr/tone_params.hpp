#pragma once

#include <tl/expected.hpp>

#include "sheenvale/base/enhance_error.hpp"

namespace sheenvale {

/// The tone curve y(x) = x^c / (b + a·x^(1.3·c)) for x in 0..1; `scale` turns y into nits.
struct ToneCurve {
  double c = 0;
  double a = 0;
  double b = 0;
  double scale = 0;

  double operator()(double x) const noexcept;
};

/// The exponents the automatic HDR kernels use, as 32-bit floats.
struct Shaping {
  float strength = 1;
  float contrast = 1;
};

/// The user's picture controls for automatic HDR and the source's Y'CbCr matrix.
struct ToneParams {
  /// The wished highlight peak in nits.
  float peak = 406;
  /// 100 is neutral.
  float contrast = 100;
  /// The curve puts input 0.214 at middle_grey / 1000.
  float middle_grey = 50;
  /// Carried only: neither the stage nor the curve reads it.
  float saturation = 1;
  /// How far from the base peak towards `peak` the highlights go, 0 to 100.
  float strength = 100;
  /// The source's matrix is BT.601, else BT.709.
  bool bt601 = false;

  /// Float fields compare as floats: a NaN field is never equal.
  bool operator==(const ToneParams& other) const noexcept;

  ToneCurve curve() const noexcept;
  Shaping shaping() const noexcept;
  /// Fails when a control is not a finite number: the curve and the kernels would turn it
  /// into NaN pictures.
  tl::expected<void, EnhanceError> check() const;
};

}  // namespace sheenvale
