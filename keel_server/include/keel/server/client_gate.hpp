#pragma once

#include <memory>
#include <mutex>

#include "keel/jobs/queue/job_queue.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server {

/// The job queue's streaming gate: a client streams while any of its connections carries more
/// than 1,000,000 bits per second (as the registry last sampled). Made before the server
/// starts; until the server's registry is attached nobody streams. Safe from any thread.
class ClientGate final : public jobs::StreamingGate {
 public:
  static constexpr double kStreamingBitsPerSecond = 1'000'000.0;

  /// Fills the slot once; later calls change nothing.
  void attach(std::shared_ptr<transport::ConnectionRegistry> registry);
  bool streaming() const override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<transport::ConnectionRegistry> registry_;
};

}  // namespace keel::server
