/*
 * Limits how many holders there are at once: try_take() lowers an atomic count, and a permit's
 * destructor raises it again.
 */
#include "keel/server/remote/door/context.hpp"

namespace keel::server::remote::door {

LobbyPermits::Permit::~Permit() {
  if (owner_) owner_->free_.fetch_add(1);
}

std::shared_ptr<LobbyPermits> LobbyPermits::make(std::size_t count) {
  return std::shared_ptr<LobbyPermits>(new LobbyPermits(count));
}

std::optional<LobbyPermits::Permit> LobbyPermits::try_take() {
  std::size_t free = free_.load();
  while (free > 0) {
    // A failed exchange loads the current count into `free`, so the loop tests it afresh.
    if (free_.compare_exchange_weak(free, free - 1)) return Permit(shared_from_this());
  }
  return std::nullopt;
}

}  // namespace keel::server::remote::door
