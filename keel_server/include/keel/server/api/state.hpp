#pragma once

#include <memory>

#include "keel/core/clock.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server::api {

/// The one shared, read-only record that every handler and router layer receives; built once
/// by the server start. Endpoints that land later add their members here.
struct ApiState {
  std::shared_ptr<const core::Clock> clock;
  /// The connection registry; the local-network filter raises its refused counter.
  std::shared_ptr<transport::ConnectionRegistry> registry;
};

}  // namespace keel::server::api
