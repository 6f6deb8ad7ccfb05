#include "sheenvale/hdr/tone_params.hpp"

#include <algorithm>
#include <cmath>

namespace sheenvale {
namespace {

// Nits of the reference white per 1/277.78 of the PQ peak steps the controls are given in.
constexpr double kPeakSteps = 277.77777777777777;
constexpr double kWhite = 203;

// The base peak the strength raises towards: 1 up to 400 steps, else the steps over 400
// (capped at 2000).
double base_peak(float peak) {
  const double p = std::round(static_cast<double>(peak) * kPeakSteps / kWhite);
  return p <= 400 ? 1.0 : std::min(p, 2000.0) / 400;
}

}  // namespace

double ToneCurve::operator()(double x) const noexcept {
  return std::pow(x, c) / (b + a * std::pow(x, 1.3 * c));
}

bool ToneParams::operator==(const ToneParams& o) const noexcept {
  return peak == o.peak && contrast == o.contrast && middle_grey == o.middle_grey &&
         saturation == o.saturation && strength == o.strength && bt601 == o.bt601;
}

ToneCurve ToneParams::curve() const noexcept {
  ToneCurve t;
  t.c = static_cast<double>(contrast) * 0.004 + 0.45;
  const double m = static_cast<double>(middle_grey) / 1000;
  const double base = base_peak(peak);
  const double e = std::round(std::pow(base, static_cast<double>(strength) / 100) * 400) / 1000;
  const double f = std::pow(0.214, t.c);
  const double g = std::pow(0.214, 1.3 * t.c);
  const double d = (g - 1) * (m * e);
  t.a = (f * e - m) / d;
  t.b = (m * g - f * e) / d;
  t.scale = 730.8000000000001;
  return t;
}

Shaping ToneParams::shaping() const noexcept {
  const double base = base_peak(peak);
  const double target =
      std::pow(base, static_cast<double>(strength) / 100) * 400 * kWhite / kPeakSteps;
  Shaping s;
  // A network output of 1000 nits lands on the target peak.
  const double exponent =
      target > kWhite && target < 1000 ? std::log(target / kWhite) / 1.5945492999403497 : 1.0;
  s.strength = static_cast<float>(exponent);
  s.contrast =
      static_cast<float>((static_cast<double>(contrast) * 0.004 + 0.45) / 0.8500000000000001);
  return s;
}

tl::expected<void, EnhanceError> ToneParams::check() const {
  for (float v : {peak, contrast, middle_grey, saturation, strength}) {
    if (!std::isfinite(v)) {
      return tl::make_unexpected(
          EnhanceError("Vorelan Auto HDR's picture controls must be finite numbers."));
    }
  }
  return {};
}

}  // namespace sheenvale
