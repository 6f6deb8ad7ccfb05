#include "keel/gui/model/throughput_history.hpp"

#include <algorithm>

#include "keel/core/num.hpp"

namespace keel::gui::model {

void ThroughputHistory::record(std::int64_t now_ms,
                               std::span<const transport::ClientEntry> clients) {
  // Samples from before a clock change back would block new ones (only newer times are
  // appended) and would never age out (they are not older than a minute): start again.
  for (auto& [ip, queue] : queues_) {
    if (!queue.empty() && queue.back().at_ms > now_ms) queue.clear();
  }

  for (const transport::ClientEntry& client : clients) {
    auto& queue = queues_[client.address];
    if (!queue.empty() && queue.back().at_ms >= now_ms) continue;
    double sum = 0.0;
    for (const auto& c : client.connections) sum += c.goodput_bps;
    queue.push_back({now_ms, sum});
  }

  const std::int64_t oldest = core::num::saturating_sub(now_ms, kWindowMs);
  for (auto it = queues_.begin(); it != queues_.end();) {
    auto& queue = it->second;
    auto keep = std::find_if(queue.begin(), queue.end(),
                             [&](const ThroughputSample& s) { return s.at_ms >= oldest; });
    queue.erase(queue.begin(), keep);
    if (queue.empty()) {
      it = queues_.erase(it);
    } else {
      ++it;
    }
  }
}

std::span<const ThroughputSample> ThroughputHistory::samples(
    const boost::asio::ip::address& ip) const {
  auto it = queues_.find(ip);
  if (it == queues_.end()) return {};
  return it->second;
}

}  // namespace keel::gui::model
