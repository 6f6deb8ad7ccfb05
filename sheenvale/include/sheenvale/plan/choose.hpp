#pragma once

#include <string>
#include <vector>

#include "sheenvale/title/rung.hpp"

namespace sheenvale {

/// What a stream runs with: a ladder index, HDR and interpolation on or off, and why.
struct Choice {
  int rung = 0;
  bool hdr = false;
  bool interpolate = false;
  double ms = 0;
  double budget = 0;
  std::string why;
};

/// The share of displayed pictures that are in-betweens when `source` is shown at `display`.
double between_share(double source, double display);

/// The heaviest rung that keeps up with the frame rate (15 % headroom), with HDR and
/// interpolation kept where they fit. `fi_fps` <= 0 means twice `fps`.
Choice choose(const std::vector<Rung>& ladder, const FrameCosts& costs, double fps, bool want_hdr,
              bool want_fi, bool fi_first, double fi_fps);

}  // namespace sheenvale
