/*
 * Adapts the video rate of each key as its playlist and segments are requested. Both entry points
 * lock, drop entries unseen for kMaxAge and then find or create the key's RateState. The client's
 * buffer is not known, so it is estimated: a served segment adds four seconds and the time between
 * requests is taken off. Segments in order pass through adapt, which may move the rate either way,
 * while a jump resets the estimate and can only keep or lower the rate.
 */
#include "keel/server/platform/live_rate.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/server/platform/ladder.hpp"

namespace keel::server::platform {

namespace {

constexpr std::chrono::seconds kHold{30};
constexpr std::chrono::seconds kPlaylistKeep{5};
constexpr double kSegmentSecs = 4.0;

RateState fresh(std::uint32_t start, std::uint32_t top, std::uint32_t next, Instant now) {
  RateState s;
  s.last_seen = now;
  s.hold_until = now + kHold;
  s.buffer_secs = 0.0;
  s.top_kbps = top;
  s.start_kbps = start;
  s.current_kbps = start;
  s.next_segment = next;
  s.changed_at = 0;
  return s;
}

/// A usable measured rate: finite and not negative.
std::optional<double> rate_of(const LinkReading& reading) {
  if (!reading.rate_bps || !std::isfinite(*reading.rate_bps) || *reading.rate_bps < 0.0) {
    return std::nullopt;
  }
  return reading.rate_bps;
}

// Expects next_segment and buffer_secs to include the segment being served.
void adapt(RateState& s, double rate, Instant now) {
  const double b = s.buffer_secs;
  const std::uint32_t c = s.current_kbps;
  const double need = (static_cast<double>(c) + 192.0) * 1000.0;
  // The fuller the buffer, the more the current rate may exceed the link before it is lowered. At
  // 5000 kbps the need is 5,192,000 bps; with less than 12 seconds buffered, that takes a measured
  // rate of about 7.42 Mbps.
  const double f = b >= 30.0 ? 1.6 : (b >= 12.0 ? 1.0 : 0.7);
  if (need > f * rate) {
    // The min is needed because 0.75 of the link can allow a step above the current one, and this
    // branch must not raise the rate.
    s.set_current(std::min(c, ladder::best_step(0.75 * rate, s.top_kbps)));
    return;
  }
  double budget = (b >= 30.0 ? 0.85 : 0.7) * rate;
  // During the hold a raise may come at once but only up to twice the present need. Afterwards the
  // budget is free of that limit, but a change made at segment 10 blocks the next raise until
  // next_segment reaches 15.
  if (now < s.hold_until) {
    budget = std::min(budget, 2.0 * need);
  } else if (static_cast<std::uint32_t>(s.next_segment - s.changed_at) <= 4) {
    return;  // a rate holds for at least five segments
  }
  // best_step may return less than the current rate here; the max keeps it.
  s.set_current(std::max(c, ladder::best_step(budget, s.top_kbps)));
}

}  // namespace

// changed_at copies next_segment, so callers must advance next_segment first.
void RateState::set_current(std::uint32_t kbps) {
  if (kbps == current_kbps) return;
  KEEL_INFO("a rung's rate from={} to={} holds={} next={}", current_kbps, kbps,
               core::num::saturating_f64_to_u32(buffer_secs), next_segment);
  current_kbps = kbps;
  changed_at = next_segment;
}

LiveRates::LiveRates(std::size_t max_entries)
    : max_entries_(std::max<std::size_t>(max_entries, 1)) {}

// The caller must hold mutex_. An entry last seen after `now` is kept.
void LiveRates::prune(Instant now) {
  std::erase_if(entries_, [&](const auto& e) {
    return e.second.last_seen <= now && now - e.second.last_seen >= kMaxAge;
  });
}

// The start values count only for a new key. The returned reference points into entries_, so it
// may be used only while the lock is held.
RateState& LiveRates::entry(std::string_view key, std::uint32_t start, std::uint32_t top,
                            std::uint32_t next, Instant now) {
  if (auto it = entries_.find(std::string(key)); it != entries_.end()) return it->second;
  if (entries_.size() >= max_entries_) {
    const auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
    // max_entries_ is at least one, so a full map has an entry to erase.
    entries_.erase(oldest);
  }
  return entries_.emplace(std::string(key), fresh(start, top, next, now)).first->second;
}

// A repeat request with the same top, less than kPlaylistKeep after the key was last seen, keeps
// the adapted rate. Anything else restarts the state at `start`. A key created by this very call
// takes the first path, which returns `start` as well.
std::uint32_t LiveRates::playlist(std::string_view key, std::uint32_t start, std::uint32_t top,
                                  Instant now) {
  std::lock_guard lock(mutex_);
  prune(now);
  RateState& s = entry(key, start, top, 0, now);
  if (s.top_kbps == top && (s.last_seen > now || now - s.last_seen < kPlaylistKeep)) {
    return s.current_kbps;
  }
  s = fresh(start, top, 0, now);
  return start;
}

std::uint32_t LiveRates::segment(std::string_view key, std::uint32_t start, std::uint32_t top,
                                 std::uint32_t n, const LinkReading& reading, Instant now) {
  std::lock_guard lock(mutex_);
  prune(now);
  RateState& s = entry(key, start, top, n, now);
  const std::optional<double> rate = rate_of(reading);
  bool in_order = false;
  if (s.top_kbps != top) {
    s = fresh(start, top, n, now);
    // The new state expects segment n itself, so this request counts as in order and may adapt at
    // once.
    in_order = true;
  } else if (static_cast<std::uint32_t>(n + 1) == s.next_segment) {
    return s.current_kbps;  // the same segment asked again
  } else {
    in_order = n == s.next_segment;
  }

  if (in_order) {
    const double elapsed =
        s.last_seen > now ? 0.0 : std::chrono::duration<double>(now - s.last_seen).count();
    // With 10 seconds buffered and 3 seconds since the last segment, 7 remain, and this segment
    // makes it 11.
    double b = s.buffer_secs - elapsed;
    // A client that stopped fetching holds a full buffer.
    b = reading.idle >= std::chrono::seconds(1) ? std::max(b, 45.0) : std::max(b, 0.0);
    s.buffer_secs = b + kSegmentSecs;
    s.next_segment = n + 1;
    s.last_seen = now;
    if (rate) adapt(s, *rate, now);
    return s.current_kbps;
  }

  // A jump such as a seek: start over from what the link allows, never above the current rate.
  s.buffer_secs = 0.0;
  s.hold_until = now + kHold;
  // A third of the measured rate leaves room to refill the empty buffer: 15 Mbps allows steps up
  // to 4808 kbps.
  const std::uint32_t target = rate ? ladder::best_step(*rate / 3.0, top) : s.start_kbps;
  s.next_segment = n + 1;
  s.set_current(std::min(target, s.current_kbps));
  s.buffer_secs = kSegmentSecs;
  s.last_seen = now;
  return s.current_kbps;
}

std::optional<RateState> LiveRates::state(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(std::string(key)); it != entries_.end()) return it->second;
  return std::nullopt;
}

std::size_t LiveRates::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace keel::server::platform
