#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "keel/transport/registry.hpp"

namespace keel::gui::model {

/// One point of a client's speed graph.
struct ThroughputSample {
  /// Milliseconds since the Unix epoch.
  std::int64_t at_ms = 0;
  /// Goodput in bits per second, summed over the client's open connections.
  double value = 0.0;
  friend bool operator==(const ThroughputSample&, const ThroughputSample&) = default;
};

/// The last minute of goodput per client address, for the speed graph. Window thread only.
class ThroughputHistory {
 public:
  /// How far back samples are kept.
  static constexpr std::int64_t kWindowMs = 60'000;

  /// Adds one sample per client for the snapshot time `now_ms` (none when the client already
  /// has one that new), drops samples older than a minute and clients left without samples.
  /// A history whose newest sample lies after `now_ms` (the wall clock was set back) is
  /// cleared first, so the graph goes on instead of waiting for the clock to catch up.
  void record(std::int64_t now_ms, std::span<const transport::ClientEntry> clients);
  /// The client's samples, oldest first; empty for an unknown address.
  std::span<const ThroughputSample> samples(const boost::asio::ip::address& ip) const;
  /// Clients with samples.
  std::size_t size() const noexcept { return queues_.size(); }

 private:
  std::unordered_map<boost::asio::ip::address, std::vector<ThroughputSample>> queues_;
};

}  // namespace keel::gui::model
