/*
 * Computes how far a start time lies past its frame slot, and writes the HLS header that ties an
 * MPEG-TS time to a local subtitle time.
 */
#include "keel/core/frame_slot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace keel::core::frame_slot {

double first_slot_shift(double start, std::int64_t fps_num, std::int64_t fps_den) noexcept {
  if (fps_num <= 0 || fps_den <= 0 || !std::isfinite(start)) return 0;
  const double rate = static_cast<double>(fps_num) / static_cast<double>(fps_den);
  // At 25 fps a start of 1.01 is slot 25.25, so slot 25 at 1.0 s and a shift of 0.01. The added
  // 0.001 keeps a start that rounding left just under a slot in that slot.
  return start - std::max(0.0, std::floor(start * rate + 0.001)) / rate;
}

std::string timestamp_map(double shift, std::uint64_t base_mpegts) {
  if (!std::isfinite(shift) || std::abs(shift) > 3600) shift = 0;
  // LOCAL holds whole milliseconds, so the part gained by rounding up goes into MPEGTS at 90 kHz:
  // a shift of 0.0105 gives local 0.011 and rest 45.
  const double local = shift > 0 ? std::ceil(shift * 1000 - 1e-6) / 1000 : 0;
  const long long rest = std::llround((local - shift) * 90000);
  const long long base = static_cast<long long>(std::min<std::uint64_t>(base_mpegts, 1ull << 62));
  const long long mpegts = std::max(base + rest, 0LL);
  const auto ms = static_cast<unsigned long long>(std::llround(local * 1000));
  char buf[96];
  std::snprintf(buf, sizeof buf, "X-TIMESTAMP-MAP=MPEGTS:%lld,LOCAL:%02llu:%02llu:%02llu.%03llu",
                mpegts, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return buf;
}

}  // namespace keel::core::frame_slot
