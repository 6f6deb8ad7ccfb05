/*
 * Tells whether some connection runs faster than the streaming limit, read from the registry that
 * the first attach call set; later attach calls change nothing.
 */
#include "keel/server/client_gate.hpp"

namespace keel::server {

void ClientGate::attach(std::shared_ptr<transport::ConnectionRegistry> registry) {
  std::lock_guard lock(mutex_);
  if (!registry_) registry_ = std::move(registry);
}

bool ClientGate::streaming() const {
  std::shared_ptr<transport::ConnectionRegistry> registry;
  {
    // Copied under the lock so snapshot() runs without holding it.
    std::lock_guard lock(mutex_);
    registry = registry_;
  }
  if (!registry) return false;
  for (const transport::ClientEntry& client : registry->snapshot()) {
    for (const transport::ConnectionEntry& c : client.connections) {
      if (c.goodput_bps > kStreamingBitsPerSecond) return true;
    }
  }
  return false;
}

}  // namespace keel::server
