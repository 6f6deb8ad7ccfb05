#pragma once

// Per-stream rate control of live enhanced streams: estimates the client's buffer from its
// segment requests and moves the stream between the bit-rate steps as the link allows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace keel::server::platform {

using Instant = std::chrono::steady_clock::time_point;

/// One reading of a remote link's meter. Local clients pass the default: no rate, idle 0.
struct LinkReading {
  /// Measured delivery rate in bits per second, when known.
  std::optional<double> rate_bps;
  /// How long the link has been idle since it last sent; 0 while sending or when unknown.
  std::chrono::steady_clock::duration idle{};
};

/// The rate control state of one stream.
struct RateState {
  Instant last_seen{};
  /// Until then rises are capped at twice the current rate.
  Instant hold_until{};
  /// Seconds of video the client is thought to hold.
  double buffer_secs = 0.0;
  std::uint32_t top_kbps = 0;
  std::uint32_t start_kbps = 0;
  std::uint32_t current_kbps = 0;
  std::uint32_t next_segment = 0;
  /// `next_segment` at the last change of rate.
  std::uint32_t changed_at = 0;

  /// Moves to `kbps` (logging the change) when it differs from the current rate.
  void set_current(std::uint32_t kbps);

  friend bool operator==(const RateState&, const RateState&) = default;
};

/// The rate control of every live stream, keyed by the stream's item text. Thread-safe: one
/// mutex, held for the whole of each call; nothing waits under it.
///
/// Entries unused for an hour are dropped by every call, and at most `max_entries` are kept
/// (the least recently seen goes first), so keys from clients cannot grow the table.
class LiveRates {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 256;
  static constexpr std::chrono::seconds kMaxAge{3600};

  explicit LiveRates(std::size_t max_entries = kDefaultMaxEntries);

  /// The rate to advertise in a playlist, kbit/s. A stream whose playlist comes back within 5
  /// seconds with the same top keeps its rate; otherwise it starts again at `start_kbps`.
  std::uint32_t playlist(std::string_view key, std::uint32_t start_kbps, std::uint32_t top_kbps,
                         Instant now);

  /// The rate to make segment `n` at, kbit/s, adapting to the link reading.
  std::uint32_t segment(std::string_view key, std::uint32_t start_kbps, std::uint32_t top_kbps,
                        std::uint32_t n, const LinkReading& reading, Instant now);

  /// A copy of a stream's state (for tests and diagnostics).
  std::optional<RateState> state(std::string_view key) const;
  std::size_t size() const;

 private:
  RateState& entry(std::string_view key, std::uint32_t start, std::uint32_t top, std::uint32_t next,
                   Instant now);
  void prune(Instant now);

  std::size_t max_entries_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, RateState> entries_;
};

}  // namespace keel::server::platform
