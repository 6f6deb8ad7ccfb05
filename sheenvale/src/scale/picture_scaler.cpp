/*
 * Turns summed milliseconds into means per call, zero if there were no calls, and clears the sums
 * on each read.
 */
#include "sheenvale/scale/picture_scaler.hpp"

namespace sheenvale {

double ScaleTiming::take_ms(bool wall) {
  double mean = calls > 0 ? (wall ? wall_ms : gpu_ms) / calls : 0;
  *this = {};
  return mean;
}

std::pair<double, double> ScaleTiming::take_both() {
  std::pair<double, double> means{0, 0};
  if (calls > 0) means = {gpu_ms / calls, wall_ms / calls};
  *this = {};
  return means;
}

}  // namespace sheenvale
