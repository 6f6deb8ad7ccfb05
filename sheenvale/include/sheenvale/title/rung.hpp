#pragma once

#include <string>

namespace sheenvale {

/// One step of the upscaling ladder.
struct Rung {
  int quality = 0;
  bool high_bitrate = false;
  bool halved = false;
  /// The upscaling method's name; empty: no upscaling.
  std::string shader;
  /// Estimated ms of one upscale; negative: the rung never fits.
  double ms = 0;
  bool on_engine = false;

  /// "no upscaling", the method name, or "VSR quality N" with its flags.
  std::string name() const;
  bool operator==(const Rung&) const = default;
};

/// Estimated milliseconds of one output frame by stage.
struct FrameCosts {
  double other = 0;
  double hdr = 0;
  /// One in-between frame; -1: no interpolation.
  double between = -1;
  double encoder = 0;
  /// Fraction of output frames that are in-betweens.
  double share = 0.5;
  /// The part of the HDR network that runs beside the upscaler.
  double beside = 0;
  bool operator==(const FrameCosts&) const = default;
};

/// The cost model of one output frame with a rung: 1e9 when it cannot run.
double frame_ms(const Rung& rung, const FrameCosts& costs, bool hdr, bool interpolate);

}  // namespace sheenvale
