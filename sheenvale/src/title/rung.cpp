/*
 * Describes a Rung in words and estimates what one frame costs on it in milliseconds, with a huge
 * value for a rung that has no usable measurement.
 */
#include "sheenvale/title/rung.hpp"

#include <algorithm>

namespace sheenvale {

std::string Rung::name() const {
  if (quality >= 1) {
    std::string out = "VSR quality " + std::to_string(quality);
    if (high_bitrate) out += " high-bitrate";
    if (halved) out += " on the picture halved";
    return out;
  }
  return shader.empty() ? "no upscaling" : shader;
}

double frame_ms(const Rung& rung, const FrameCosts& costs, bool hdr, bool interpolate) {
  constexpr double kNever = 1000000000.0;
  if (rung.ms < 0) return kNever;
  if (interpolate && costs.between < 0) return kNever;
  double hdr_term = 0;
  // On the engine, part of the HDR cost is absorbed: with hdr 4, beside 3 and ms 5, only 4 - 3 = 1
  // is added.
  if (hdr) hdr_term = costs.hdr - (rung.on_engine ? std::min(rung.ms, costs.beside) : 0.0);
  double sum = rung.ms + costs.other + hdr_term;
  if (interpolate) sum += costs.share * costs.between;
  // The encoder is a floor, not an addend: a sum of 8 with an encoder cost of 10 gives 10.
  return std::max(costs.encoder, sum);
}

}  // namespace sheenvale
