/*
 * Matches output times to source pictures; at 24 fps the tolerance is 6.25 or 20.8 ms.
 */
#include "sheenvale/run/frame_times.hpp"

namespace sheenvale {

double source_tolerance(double fps, bool interpolate, int fi_tenths) {
  return (interpolate && fi_tenths != 20 ? 0.15 : 0.5) / fps;
}

std::optional<double> between_position(double cur, std::optional<double> next, double t,
                                       double tol) {
  if (!next || cur + tol >= t) return std::nullopt;
  // Source times that do not advance give the middle, avoiding division by zero.
  return *next > cur ? (t - cur) / (*next - cur) : 0.5;
}

}  // namespace sheenvale
