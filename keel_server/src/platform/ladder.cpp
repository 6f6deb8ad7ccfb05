/*
 * Picks lower video rates for a title when the link is too slow for its own rate. decide first
 * rules out titles it has no ladder for and links that are fast enough, then builds either a
 * ladder of up to three rungs or a single rung with a separate first rate. The searches through
 * kRungs and kSteps stop at the first entry that fits, so those tables must run from high to low
 * for that entry to be the highest.
 */
#include "keel/server/platform/ladder.hpp"

#include <algorithm>

#include "keel/core/num.hpp"

namespace keel::server::platform::ladder {

// Asks for 15 percent headroom on the video rate plus a fixed 192 kbps. For 25000 kbps the budget
// must be at least 28,941,000 bps.
bool table_fits(std::uint32_t kbps, std::uint64_t budget_bps) noexcept {
  // Truncated before the x 1000: 25000 x 1.15 lies just below 28750 in binary.
  const auto need = static_cast<std::uint64_t>(static_cast<double>(kbps) * 1.15 + 192.0);
  return need * 1000 <= budget_bps;
}

// Unlike table_fits it adds no percentage, so callers scale the budget down beforehand. 25000 kbps
// needs 25,192,000 bps here.
bool step_fits(std::uint32_t kbps, double budget_bps) noexcept {
  return (static_cast<double>(kbps) + 192.0) * 1000.0 <= budget_bps;
}

// Falls back to the floor rate even when that does not fit the budget or lies above top_kbps, so
// there is a rate to use in any case.
std::uint32_t best_step(double budget_bps, std::uint32_t top_kbps) noexcept {
  for (std::uint32_t step : kSteps) {
    if (step <= top_kbps && step_fits(step, budget_bps)) return step;
  }
  return kFloor.video_kbps;
}

// Rungs up to 540 stay open even for a smaller source. A rung at or above the source's own rate is
// left out.
std::vector<Rung> candidates(std::uint32_t max_height, std::uint64_t source_bps,
                             std::uint64_t link_bps) {
  const std::uint32_t tallest = std::max<std::uint32_t>(max_height, 540);
  std::vector<Rung> out;
  for (const Rung& r : kRungs) {
    if (r.height <= tallest && std::uint64_t{r.video_kbps} * 1000 < source_bps &&
        table_fits(r.video_kbps, link_bps)) {
      out.push_back(r);
    }
  }
  return out;
}

// The top is the first candidate and the bottom the first that fits a third of the link. The
// middle lies above the bottom and at or below the mean of the two: with 12000 and 2000, at most
// 7000. If top and bottom are equal, no middle can qualify and one rung is returned.
std::vector<Rung> rungs(std::uint32_t max_height, std::uint64_t source_bps,
                        std::uint64_t link_bps) {
  const std::vector<Rung> all = candidates(max_height, source_bps, link_bps);
  if (all.empty()) return {kFloor};
  const Rung top = all.front();
  Rung bottom = kFloor;
  for (const Rung& r : all) {
    if (table_fits(r.video_kbps, link_bps / 3)) {
      bottom = r;
      break;
    }
  }
  const std::uint32_t mid_limit = (top.video_kbps + bottom.video_kbps) / 2;
  std::optional<Rung> middle;
  for (const Rung& r : all) {
    if (r.video_kbps > bottom.video_kbps && r.video_kbps <= mid_limit) {
      middle = r;
      break;
    }
  }
  std::vector<Rung> out{top};
  if (middle) out.push_back(*middle);
  if (bottom != top) out.push_back(bottom);
  return out;
}

// cap_kbps is the highest step below the source rate that the chosen height allows, and kbps is
// the rate to begin with. That one must fit a third of the link: at 30 Mbps the third is
// 10,000,000 bps, so the first step is at most 9808.
OneRung one_rung(std::uint32_t max_height, std::uint64_t source_bps, std::uint64_t link_bps) {
  OneRung r;
  if (max_height >= 2160 && link_bps >= 18'600'000) {
    r.height = 2160;
  } else if (max_height >= 1080) {
    r.height = 1080;
  } else {
    r.height = std::max<std::uint32_t>(max_height, 540);
  }
  std::uint32_t from = 2500;
  if (r.height >= 2160) {
    from = 25000;
  } else if (r.height >= 1080) {
    from = 12000;
  } else if (r.height >= 720) {
    from = 5000;
  }
  const auto open = [&](std::uint32_t step) { return step <= from; };

  r.cap_kbps = kFloor.video_kbps;
  for (std::uint32_t step : kSteps) {
    if (open(step) && std::uint64_t{step} * 1000 < source_bps) {
      r.cap_kbps = step;
      break;
    }
  }
  const double third = static_cast<double>(link_bps) / 3.0;
  r.kbps = kFloor.video_kbps;
  for (std::uint32_t step : kSteps) {
    if (open(step) && step <= r.cap_kbps && step_fits(step, third)) {
      r.kbps = step;
      break;
    }
  }
  return r;
}

// An empty result means that no ladder applies, either because the title is unsuitable or because
// the link carries it unchanged.
std::optional<LadderChoice> decide(const TitleFacts& facts, bool fixed_threshold,
                                   std::uint64_t link_bps, std::uint32_t max_height, bool single) {
  if (facts.three_d || !facts.video) return std::nullopt;
  const VideoFacts& video = *facts.video;
  LadderChoice choice;
  switch (video.hdr) {
    case HdrKind::Sdr:
      choice.hdr = false;
      break;
    case HdrKind::Hdr10:
      choice.hdr = true;
      break;
    case HdrKind::Hlg:
      return std::nullopt;
    case HdrKind::DolbyVision:
      if (!facts.dv_hdr10_base) return std::nullopt;
      choice.hdr = true;
      break;
  }
  if (!facts.bit_rate_bps) return std::nullopt;
  const std::uint64_t source = *facts.bit_rate_bps;
  // Without the fixed threshold the link needs 1.2 times the source rate: a 20 Mbps title gets a
  // ladder below about 24 Mbps.
  const std::uint64_t threshold =
      fixed_threshold ? 48'000'000
                      : core::num::saturating_f64_to_u64(static_cast<double>(source) * 1.2);
  if (link_bps >= threshold) return std::nullopt;

  // Wide pictures count by their width, so 1920x800 is treated as 1080 high.
  const std::uint32_t limit = std::min(max_height, title::height_169(video.width, video.height));
  if (single) {
    const OneRung one = one_rung(limit, source, link_bps);
    choice.rungs = {Rung{one.height, one.cap_kbps}};
    choice.first_kbps = one.kbps;
  } else {
    choice.rungs = rungs(limit, source, link_bps);
    choice.first_kbps = 0;
  }
  return choice;
}

// Two rungs give text such as "12000x1080_5000x720", and an empty list gives an empty string.
std::string encode(const std::vector<Rung>& rungs) {
  std::string out;
  for (const Rung& r : rungs) {
    if (!out.empty()) out += '_';
    out += std::to_string(r.video_kbps);
    out += 'x';
    out += std::to_string(r.height);
  }
  return out;
}

}  // namespace keel::server::platform::ladder
