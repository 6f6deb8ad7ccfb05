#pragma once
// Interleaved pairs for the benches that measure us beside a peer: both sides run in turns, the
// side that goes first alternating, so a burst of load on the machine or a warmer cache for the
// second runner does not decide a ratio. Figures are the median of the pair ratios with their
// spread (min ... max).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace keel::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/// The machine's load averages ("0.12 0.30 0.41"), printed around a run so a busy machine shows.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

/// One figure per side and pair (a rate or a time, the same kind on both); the ratio is ours
/// over theirs.
struct PairFigures {
  std::vector<double> ours, theirs, ratios;

  void add(double our_figure, double their_figure) {
    ours.push_back(our_figure);
    theirs.push_back(their_figure);
    ratios.push_back(their_figure != 0 ? our_figure / their_figure : 0);
  }
  double median_ours() const { return median(ours); }
  double median_theirs() const { return median(theirs); }
  double median_ratio() const { return median(ratios); }
  double low() const {
    return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  }
  double high() const {
    return ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  }
  /// "ratio median R, spread L ... H over N pairs"
  std::string ratio_text() const {
    char text[128];
    std::snprintf(text, sizeof text, "ratio median %.3f, spread %.3f ... %.3f over %zu pairs",
                  median_ratio(), low(), high(), ratios.size());
    return text;
  }
};

/// Runs `ours()` and `theirs()` `pairs` times, ours first in even pairs and theirs first in odd
/// ones. Each returns its time in seconds, or a negative number when it failed; then the run
/// stops and false comes back. `each(pair, ours_first, our_seconds, their_seconds)` sees every
/// pair as it ends. The load averages are printed before and after.
template <class Ours, class Theirs, class Each>
bool interleave(int pairs, Ours&& ours, Theirs&& theirs, Each&& each) {
  std::printf("load average before: %s\n", load_average().c_str());
  for (int pair = 0; pair < pairs; ++pair) {
    const bool ours_first = pair % 2 == 0;
    double s = 0, f = 0;
    if (ours_first) {
      s = ours();
      f = s < 0 ? -1 : theirs();
    } else {
      f = theirs();
      s = f < 0 ? -1 : ours();
    }
    if (s < 0 || f < 0) return false;
    each(pair, ours_first, s, f);
  }
  std::printf("load average after: %s\n", load_average().c_str());
  return true;
}

}  // namespace keel::bench
