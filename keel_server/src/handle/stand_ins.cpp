/*
 * Records the port and counts the calls of a warm-up that starts nothing.
 */
#include "keel/server/stand_ins.hpp"

#include <spdlog/spdlog.h>

namespace keel::server {

void EnhancerHost::warm(std::uint16_t port) {
  last_port_ = port;
  ++warm_calls_;
  spdlog::debug("the enhancer worker is not part of this build yet port={}", port);
}

}  // namespace keel::server
