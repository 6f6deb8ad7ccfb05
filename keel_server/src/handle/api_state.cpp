#include <utility>

#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api_state_parts.hpp"
#include "keel/server/jellyfin/download_repackage.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/subtitles.hpp"
#include "keel/server/paths_keeper.hpp"
#include "keel/server/platform/cpu_stream.hpp"
#include "keel/server/platform/gpu.hpp"
#include "keel/server/platform/gpu_meter.hpp"
#include "keel/server/platform/live_rate.hpp"
#include "keel/server/platform/screens.hpp"

namespace keel::server {

namespace {

// Rate-control entries kept for adaptive streams: far more than screens play at once.
constexpr std::size_t kLiveRateEntries = 64;

}  // namespace

std::shared_ptr<api::ApiState> make_api_state(ApiStateParts parts) {
  const auto blocking = parts.blocking ? parts.blocking : parts.executor;
  auto state = std::make_shared<api::ApiState>();
  state->clock = std::move(parts.clock);
  state->registry = std::move(parts.registry);
  state->server_id = std::move(parts.server_id);
  state->machine_name = std::move(parts.machine_name);
  state->fs = parts.fs;
  state->events = std::move(parts.events);
  state->library = std::move(parts.library);
  state->settings = std::move(parts.settings);
  state->status = std::move(parts.status);
  // Every served file is checked against the policy published with these roots.
  if (parts.paths) state->roots = parts.paths->subscribe();
  state->paths = std::move(parts.paths);
  state->plex = std::move(parts.plex);
  state->remote = std::move(parts.remote);
  state->tvmaze = std::move(parts.tvmaze);
  // The folder door: its art cache reads folders on the blocking pool.
  state->folders = std::make_shared<jellyfin::folders::FolderState>(
      std::make_shared<jellyfin::art::ArtCache>(parts.fs, blocking));
  // The MP4 copies of downloads; their FFmpeg runs end with the state's stop signal.
  state->downloads = jellyfin::download::Repackages::make();
  // Dropped with the state when the server goes: its FFmpeg runs are killed then.
  state->cpu_streams =
      platform::cpu_stream::CpuStreams::make(state->clock, parts.executor, parts.blocking);
  // The enhanced-stream routes: the worker host, the GPU slots with their meter, the screens
  // table and the live rates. The last holder's release of the host stops its workers.
  state->workers = std::make_shared<enhancer::EnhancerHost>(
      std::move(parts.enhancer),
      parts.blocking ? std::optional<boost::asio::any_io_executor>(parts.blocking) : std::nullopt);
  state->gpu_leases = std::make_shared<platform::GpuLeases>();
  state->gpu_meter = std::make_shared<platform::GpuMeter>();
  state->screens = std::make_shared<platform::Screens>();
  state->live_rates = std::make_shared<platform::LiveRates>(kLiveRateEntries);
  state->prestarts = std::make_shared<api::enhanced::Prestarts>();
  // The subtitle renditions of folder titles list the streams inside their files.
  state->file_tracks = std::make_shared<jellyfin::FolderFileTracks>();

  state->jobs = std::move(parts.jobs);
  state->plans = parts.plans ? std::move(parts.plans) : std::make_shared<core::mp4::PlanCache>();
  state->opened_media = std::make_shared<api::media::OpenCache>();
  return state;
}

}  // namespace keel::server
