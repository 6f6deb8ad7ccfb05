#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "keel/core/clock.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/mp4/plan_cache.hpp"
#include "keel/core/safe_path/path_policy.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/api/part_reads.hpp"
#include "keel/server/status.hpp"
#include "keel/transport/registry.hpp"

namespace keel::core::library {
class JobControl;
}

namespace keel::server {
class LibraryPort;
class PathsKeeper;
struct ResolvedRoots;
}  // namespace keel::server

namespace keel::server::jellyfin::tvmaze {
class TvmazeCache;
}

namespace keel::server::jellyfin::folders {
class FolderState;
}

namespace keel::server::jellyfin::download {
class Repackages;
}

namespace keel::server::remote {
class RemoteHub;
}  // namespace keel::server::remote

namespace keel::server::platform::cpu_stream {
class CpuStreams;
}

namespace keel::server::platform {
class GpuLeases;
class GpuMeter;
class LiveRates;
class Screens;
}  // namespace keel::server::platform

namespace keel::server::api::media {
class OpenCache;
}  // namespace keel::server::api::media

namespace keel::server::enhancer {
class EnhancerHost;
}

namespace keel::server::api::enhanced {
class Prestarts;
}

namespace keel::server::api::subtitle_hls {
class FileTracks;
}

namespace keel::server::plex {
class PlexHub;
}  // namespace keel::server::plex

namespace keel::server::api {

/// The one shared, read-only record that every handler and router layer receives; built once
/// by the server start. Endpoints that land later add their members here.
struct ApiState {
  std::shared_ptr<const core::Clock> clock;
  /// The connection registry; the local-network filter raises its refused counter.
  std::shared_ptr<transport::ConnectionRegistry> registry;

  /// The server id (server_id in the data folder) and the machine name.
  std::string server_id;
  std::string machine_name;
  std::shared_ptr<const core::FileSystemView> fs;
  std::shared_ptr<core::EventBus> events;
  std::shared_ptr<LibraryPort> library;
  /// The settings the engine runs with.
  std::optional<core::WatchReceiver<std::shared_ptr<const core::Settings>>> settings;
  std::optional<core::WatchReceiver<ServerStatus>> status;
  std::shared_ptr<PathsKeeper> paths;
  /// The allowed roots of file access, as last resolved.
  std::optional<core::WatchReceiver<std::shared_ptr<const ResolvedRoots>>> roots;
  /// The Plex source, and through it the one upstream Jellyfin source.
  std::shared_ptr<server::plex::PlexHub> plex;
  std::shared_ptr<remote::RemoteHub> remote;
  /// Show facts from TVmaze for the folder shows, and its pictures.
  std::shared_ptr<jellyfin::tvmaze::TvmazeCache> tvmaze;
  /// The folder door's art cache, subtitle listings and current folder library; null: every
  /// door builds its own library and sees no folder art.
  std::shared_ptr<jellyfin::folders::FolderState> folders;
  /// The running MP4 repackages of downloads, shared by all requests; null: a download
  /// that needs an MP4 copy is refused.
  std::shared_ptr<jellyfin::download::Repackages> downloads;
  /// The part relay's reads made for this server's own ffmpeg runs, by their marks; made with
  /// the state, so that no run that reads through the relay goes unwatched.
  std::shared_ptr<PartReads> part_reads = std::make_shared<PartReads>();
  /// The library folders and the cache folder currently allowed for served files, where the
  /// builder of the state gives them apart from `roots`; read them through `path_policy`.
  std::optional<core::WatchReceiver<std::shared_ptr<const core::PathPolicy>>> policy;
  /// The MP4 patch plans of served files.
  std::shared_ptr<core::mp4::PlanCache> plans;
  /// The media files opened and checked for the parts served last; null: every request opens.
  std::shared_ptr<media::OpenCache> opened_media;
  /// The FFmpeg runs of the processor streams.
  std::shared_ptr<platform::cpu_stream::CpuStreams> cpu_streams;

  /// The enhancer host: the worker program, its probe (hello's features, the planner's level)
  /// and the workers that the enhanced-stream routes forward to; the server handle shares it.
  /// Absent: no enhanced feature, and every enhanced request answers that the enhancer is not
  /// running.
  std::shared_ptr<enhancer::EnhancerHost> workers;
  /// The two GPU worker slots and their holders.
  std::shared_ptr<platform::GpuLeases> gpu_leases;
  /// GPU use, sampled once a slot was first handed out.
  std::shared_ptr<platform::GpuMeter> gpu_meter;
  /// The screens that asked to play during the last day.
  std::shared_ptr<platform::Screens> screens;
  /// The rate control of adaptive enhanced streams.
  std::shared_ptr<platform::LiveRates> live_rates;
  /// The playlist pre-starts in flight, one per item.
  std::shared_ptr<enhanced::Prestarts> prestarts;
  /// Lists the subtitle streams inside a folder title's file for the subtitle renditions;
  /// null: a folder title offers its sidecar files only.
  std::shared_ptr<subtitle_hls::FileTracks> file_tracks;

  /// The job queue; a missing thumbnail hurries its job through it.
  std::shared_ptr<core::library::JobControl> jobs;

  /// Raised once when the server stops: open event streams say bye and end.
  core::StopSignal stop;
  /// How often an idle event stream sends its keep-alive comment.
  std::chrono::milliseconds event_keepalive{std::chrono::seconds(15)};

  /// The policy every served or opened file is checked against: `policy` when the state has
  /// one, else the one published with the resolved roots; null before the first resolution.
  std::shared_ptr<const core::PathPolicy> path_policy() const;
  /// The resolved roots as last published, else the keeper's current ones; null without.
  std::shared_ptr<const ResolvedRoots> resolved_roots() const;
};

}  // namespace keel::server::api
