#pragma once

#include <memory>
#include <optional>

#include "keel/core/clock.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/library/library_port.hpp"
#include "keel/core/mp4/plan_cache.hpp"
#include "keel/core/safe_path/path_policy.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server::api {

/// The one shared, read-only record that every handler and router layer receives; built once
/// by the server start. Endpoints that land later add their members here.
struct ApiState {
  std::shared_ptr<const core::Clock> clock;
  /// The connection registry; the local-network filter raises its refused counter.
  std::shared_ptr<transport::ConnectionRegistry> registry;
  /// The catalogue; served files are named by its current snapshot.
  std::shared_ptr<core::library::LibraryPort> library;
  /// All file access of served files.
  std::shared_ptr<const core::FileSystemView> fs;
  /// The library folders and the cache folder currently allowed.
  std::optional<core::WatchReceiver<std::shared_ptr<const core::PathPolicy>>> policy;
  /// The MP4 patch plans of served files.
  std::shared_ptr<core::mp4::PlanCache> plans;
};

}  // namespace keel::server::api
