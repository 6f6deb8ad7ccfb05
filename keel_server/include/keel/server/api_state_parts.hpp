#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "keel/core/clock.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/library/job_control.hpp"
#include "keel/core/mp4/plan_cache.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/status.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server {

/// What the API state is made of that its builder makes first: the outside services' clients
/// (Plex with the upstream Jellyfin source, TVmaze) and the hubs loaded from the data folder.
/// The server start makes them from its data folder; tests make them against local fakes.
struct ApiStateParts {
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<transport::ConnectionRegistry> registry;
  std::string server_id;
  std::string machine_name;
  std::shared_ptr<const core::FileSystemView> fs;
  std::shared_ptr<core::EventBus> events;
  std::shared_ptr<LibraryPort> library;
  std::optional<core::WatchReceiver<std::shared_ptr<const core::Settings>>> settings;
  std::optional<core::WatchReceiver<ServerStatus>> status;
  /// The input folders; the state follows the roots it publishes.
  std::shared_ptr<PathsKeeper> paths;
  std::shared_ptr<plex::PlexHub> plex;
  std::shared_ptr<remote::RemoteHub> remote;
  std::shared_ptr<jellyfin::tvmaze::TvmazeCache> tvmaze;
  /// Where the enhancer host finds its worker.
  enhancer::HostConfig enhancer;
  std::shared_ptr<core::library::JobControl> jobs;
  /// The MP4 patch plans, shared with the plan jobs; a new cache when null.
  std::shared_ptr<core::mp4::PlanCache> plans;
  /// The server runtime and its blocking pool (the runtime when none).
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
};

/// The one API state of a server: the parts given, and everything the routes share besides
/// (the folder door's art cache, downloads, processor streams, the enhancer host with its GPU
/// slots, meter and screens table, subtitle listings, opened media).
std::shared_ptr<api::ApiState> make_api_state(ApiStateParts parts);

}  // namespace keel::server
