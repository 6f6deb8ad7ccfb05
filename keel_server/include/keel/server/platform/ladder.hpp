#pragma once

// The server's bit-rate ladder: the rungs a stream offers over a measured link, the single-rung
// rule, and the text form the worker reads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "keel/server/platform/title.hpp"

namespace keel::server::platform::ladder {

/// One rung: picture height in lines and video bit rate in kbit/s.
struct Rung {
  std::uint32_t height = 0;
  std::uint32_t video_kbps = 0;

  friend bool operator==(const Rung&, const Rung&) = default;
};

/// The ladder table, best first.
inline constexpr std::array<Rung, 9> kRungs{{{2160, 25000},
                                             {2160, 16000},
                                             {1080, 12000},
                                             {1080, 8000},
                                             {1080, 5000},
                                             {1080, 3500},
                                             {1080, 2500},
                                             {720, 1800},
                                             {540, 1200}}};

/// The bit-rate steps of a single rung and of the live rate control, best first.
inline constexpr std::array<std::uint32_t, 12> kSteps{25000, 20000, 16000, 12000, 10000, 8000,
                                                      6500,  5000,  3500,  2500,  1800,  1200};

/// The rung offered when nothing else fits.
inline constexpr Rung kFloor{540, 1200};

/// What a stream fitted to a connection offers.
struct LadderChoice {
  /// Never empty; best first.
  std::vector<Rung> rungs;
  /// The starting rate in kbit/s; 0 when the client chooses among the rungs.
  std::uint32_t first_kbps = 0;
  /// The title is HDR10, or Dolby Vision with an HDR10 base layer.
  bool hdr = false;

  friend bool operator==(const LadderChoice&, const LadderChoice&) = default;
};

/// Table fit: trunc(kbps x 1.15 + 192) x 1000 <= budget.
bool table_fits(std::uint32_t kbps, std::uint64_t budget_bps) noexcept;
/// Step fit: (kbps + 192) x 1000 <= budget. A budget that is not a number fits nothing.
bool step_fits(std::uint32_t kbps, double budget_bps) noexcept;
/// The first step not above `top_kbps` that step-fits the budget; 1200 when none does.
std::uint32_t best_step(double budget_bps, std::uint32_t top_kbps) noexcept;

/// The rows of the table, in order, no taller than max(max_height, 540), below the source's
/// bit rate and table-fitting the link.
std::vector<Rung> candidates(std::uint32_t max_height, std::uint64_t source_bps,
                             std::uint64_t link_bps);

/// One to three rungs for a link, best first: the best candidate, a middle one, and the best
/// that fits a third of the link (540/1200 when nothing does).
std::vector<Rung> rungs(std::uint32_t max_height, std::uint64_t source_bps, std::uint64_t link_bps);

/// The single rung for a link: (height, cap kbit/s, starting kbit/s).
struct OneRung {
  std::uint32_t height = 0;
  std::uint32_t cap_kbps = 0;
  std::uint32_t kbps = 0;

  friend bool operator==(const OneRung&, const OneRung&) = default;
};
OneRung one_rung(std::uint32_t max_height, std::uint64_t source_bps, std::uint64_t link_bps);

/// Whether a title must be fitted to a link, and how. None for 3D and VR titles, unknown
/// pictures or bit rates, HLG, Dolby Vision without an HDR10 base, and links at or above the
/// threshold (48 Mbit/s when `fixed_threshold`, else 1.2 x the title's rate). `single` asks for
/// one rung with a starting rate.
std::optional<LadderChoice> decide(const TitleFacts& facts, bool fixed_threshold,
                                   std::uint64_t link_bps, std::uint32_t max_height, bool single);

/// "16000x2160_5000x1080": each rung's rate, "x", its height, joined by "_".
std::string encode(const std::vector<Rung>& rungs);

}  // namespace keel::server::platform::ladder
