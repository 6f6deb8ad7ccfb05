/*
 * Picks what a stream runs for each frame: a rung of the upscaling ladder, HDR or not,
 * interpolation or not. It searches the ladder from the front and takes the first rung whose
 * frame_ms stays within the budget for the frame rate. HDR is then weighed against that rung,
 * while interpolation is settled before or after both, depending on fi_first. Wishes that are
 * turned down leave a reason in the text returned with the choice.
 */
#include "sheenvale/plan/choose.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "sheenvale/base/log.hpp"

namespace sheenvale {
namespace {

enum class Kind { Resolution, Neural, Shader, None };

Kind kind(const Rung& r) {
  if (r.quality >= 1) return Kind::Resolution;
  if (r.shader.empty()) return Kind::None;
  return r.shader.rfind("neural", 0) == 0 ? Kind::Neural : Kind::Shader;
}

// Plans for a rate 15 percent higher than the real one: at 24 fps a frame may take 1000 / 27.6,
// about 36.2 ms, not 41.7.
double budget(double rate) { return 1000 / (rate * 1.15); }

}  // namespace

// Share of the displayed frames that lie between source frames and so have to be made. From 24 to
// 60 fps the positions step by 0.4 of a source frame, so four in five miss and the result is 0.8.
double between_share(double source, double display) {
  if (source <= 0 || display <= source) return 0;
  if (std::abs(display - 2 * source) < source * 0.000001) return 0.5;
  int count = 0;
  for (int j = 0; j < 1200; ++j) {
    double p = source * j / display;
    double d = std::abs(p - std::floor(p + 0.5));
    // The distance is converted to display frames, so one that is at most 0.15 of a display frame
    // off counts as the source frame itself.
    if (display * d / source > 0.15) ++count;
  }
  return count / 1200.0;
}

Choice choose(const std::vector<Rung>& ladder, const FrameCosts& costs, double fps, bool want_hdr,
              bool want_fi, bool fi_first, double fi_fps) {
  if (ladder.empty()) return Choice{};
  if (fi_fps <= 0) fi_fps = 2 * fps;
  auto fits = [&](std::size_t i, double rate, bool hdr, bool fi) {
    return frame_ms(ladder[i], costs, hdr, fi) <= budget(rate);
  };
  auto first_fit = [&](double rate, bool hdr, bool fi) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < ladder.size(); ++i) {
      if (fits(i, rate, hdr, fi)) return i;
    }
    return std::nullopt;
  };
  std::vector<std::string> reasons;
  // True only when some rung holds the higher rate without HDR, so base below is then always set.
  bool fi_decided = want_fi && fi_first && costs.between >= 0 && first_fit(fi_fps, false, true);
  double w = fi_decided ? fi_fps : fps;

  auto base = first_fit(w, false, fi_decided);
  bool none_fits = !base;
  std::size_t m = base ? *base : ladder.size() - 1;

  if (fi_decided) {
    auto j = first_fit(fps, false, false);
    if (j && base && *j < m) {
      reasons.push_back("interpolation first, as asked (" + ladder[*j].name() + " without it)");
    }
  }
  bool hdr = false;
  if (want_hdr) {
    auto j = first_fit(w, true, fi_decided);
    // HDR may cost one rung at most, and only within the same kind: a neural network is not traded
    // for a plain shader.
    if (j && *j <= m + 1 && kind(ladder[*j]) == kind(ladder[m])) {
      if (*j > m) reasons.push_back("HDR took a step (" + ladder[m].name() + " without it)");
      m = *j;
      hdr = true;
    } else if (j) {
      reasons.push_back("no HDR: it would take upscaling down to " + ladder[*j].name());
    } else {
      reasons.push_back("no HDR: it does not fit even with " + ladder.back().name());
    }
  }
  bool interpolate = fi_decided;
  double rate = fi_decided ? fi_fps : fps;
  if (want_fi && !fi_decided) {
    if (costs.between < 0) {
      reasons.push_back("not interpolated: no interpolation here");
    } else if (fi_first) {
      reasons.push_back("not interpolated, though asked: even " + ladder.back().name() +
                        " does not keep up with it");
    } else {
      // Here interpolation comes last: it must fit beside the rung and the HDR already chosen, and
      // neither is given up for it.
      double c = frame_ms(ladder[m], costs, hdr, true);
      if (c <= budget(fi_fps)) {
        interpolate = true;
        rate = fi_fps;
      } else {
        reasons.push_back("not interpolated: with it " + fmt(1, std::min(c, 1000000.0)) +
                          " ms of " + fmt(1, budget(fi_fps)) + " at " + fmt(2, fi_fps) + " fps");
      }
    }
  }
  Choice out;
  out.rung = static_cast<int>(m);
  out.hdr = hdr;
  out.interpolate = interpolate;
  out.ms = frame_ms(ladder[m], costs, hdr, interpolate);
  out.budget = budget(rate);
  out.why = ladder[m].name() + (hdr ? ", HDR" : "") + (interpolate ? ", interpolated" : "") +
            " at " + fmt(2, rate) + " fps: about " + fmt(1, std::min(out.ms, 1000000.0)) +
            " ms of " + fmt(1, out.budget) + " a frame";
  for (const auto& r : reasons) out.why += "; " + r;
  if (none_fits) out.why += "; nothing keeps up, so the lightest";
  return out;
}

}  // namespace sheenvale
