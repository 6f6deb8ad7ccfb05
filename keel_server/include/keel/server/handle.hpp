#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/controller/settings_target.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/library/job_control.hpp"
#include "keel/core/mp4/plan_cache.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/server/advertise.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/engine.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/error.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/platform/gpu.hpp"
#include "keel/server/platform/screens.hpp"
#include "keel/server/remote/hub.hpp"
#include "keel/server/status_publisher.hpp"
#include "keel/transport/http/message.hpp"
#include "keel/transport/listeners.hpp"

namespace keel::server {

/// What the composition root hands to `ServerHandle::start`.
struct ServerStartArgs {
  core::Settings settings;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  /// The computer's name; the default display name.
  std::string machine_name;

  std::shared_ptr<const core::FileSystemView> fs;
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<core::EventBus> events;
  std::shared_ptr<core::library::JobControl> jobs;
  /// The MP4 patch plans, shared with the plan jobs; the server makes its own when none.
  std::shared_ptr<core::mp4::PlanCache> plans;
  std::shared_ptr<LibraryPort> library;
  /// The library hub's published snapshots (status publishing follows them), when available.
  std::optional<core::WatchReceiver<std::shared_ptr<const core::library::LibrarySnapshot>>>
      snapshots;
  /// The library's folder status list (input following and status publishing follow it).
  std::optional<core::WatchReceiver<std::vector<core::watch::FolderStatus>>> folder_statuses;
  /// The library runtime's published state (folders and the last failed save).
  std::optional<RuntimeReceiver> runtime;

  /// Builds the HTTP router from the API state; `api::build_router` when empty.
  std::function<transport::http::ServicePtr(std::shared_ptr<const api::ApiState>)> router_builder;
  /// The advertiser; a `Bonjour` in the desktop application. None: nothing is advertised.
  std::shared_ptr<advertise::Advertise> advertiser;
  std::chrono::nanoseconds header_read_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds drain_grace = std::chrono::milliseconds(1500);
  /// Where the enhancer host finds its worker; none: this process's environment and location
  /// (`HostConfig::from_environment`).
  std::optional<enhancer::HostConfig> enhancer;

  /// The addresses the remote door binds on the server's port (UDP): loopback unless the
  /// composition root names others (0.0.0.0 and :: serve the home network and beyond).
  std::vector<boost::asio::ip::address> door_addresses{boost::asio::ip::address_v4::loopback()};

  /// The server runtime and its blocking pool.
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  /// The runtime's connection loops, which serve the listener's connections in turn; none: the
  /// connections run on `executor`.
  std::vector<boost::asio::any_io_executor> connection_loops;
  /// How many connections the listener serves at once, and when a stream gives way at the cap.
  transport::listeners::ConnectionCaps connection_caps;
};

/// The running server as the host sees it; the settings target "server". Copies share one
/// server: dropping the last copy closes the engine's command queue, which shuts it down.
/// Every member is safe from any thread.
class ServerHandle final : public core::SettingsTarget {
 public:
  /// The shared core of every copy.
  struct CoreParts {
    StatusReceiver status;
    std::shared_ptr<transport::ConnectionRegistry> registry;
    std::shared_ptr<core::EventBus> events;
    std::shared_ptr<SettingsSender> settings_tx;
    CommandSender commands;
  };
  /// The parts the API state shares with the host: one enhancer host, one pair of GPU slots,
  /// one screens table.
  struct Extras {
    std::shared_ptr<enhancer::EnhancerHost> enhancer;
    std::shared_ptr<platform::GpuLeases> gpu_leases;
    std::shared_ptr<platform::Screens> screens;
    /// The remote hub: paired devices, the pairing invite and the door state.
    std::shared_ptr<remote::RemoteHub> remote;
    /// Where the enhancer is warmed and stopped; none: on a thread of its own.
    boost::asio::any_io_executor blocking;
  };

  /// Validates the settings, loads the identity, builds the server's parts, binds, advertises
  /// and starts the engine. Fails only with invalid settings, a core error, or "i/o error: …"
  /// when the identity task failed; later problems become notes of the status.
  static boost::asio::awaitable<Result<ServerHandle>> start(ServerStartArgs args);

  /// A handle without extras; its current settings are the settings channel's value.
  static ServerHandle from_parts(CoreParts parts);

  ServerStatus status() const;
  /// A receiver of the published status (woken by every change).
  StatusReceiver subscribe_status() const { return core_->status; }
  /// The screens that asked to play within a day of `now_ms` (wall clock), newest first, each
  /// marked when it holds a GPU slot now; empty without extras.
  std::vector<platform::ScreenEntry> screens(std::int64_t now_ms) const;
  /// Starts the enhancer worker on the blocking pool (on a detached thread without one) when a
  /// listener is bound.
  void warm_enhancer() const;
  /// The settings the host believes the server runs with.
  SettingsPtr current_settings() const;
  /// The API state the router was built with (none for a handle from `from_parts`).
  std::shared_ptr<const api::ApiState> api_state() const { return api_state_; }
  const std::optional<Extras>& extras() const noexcept { return extras_; }
  /// The server's connection registry (the job queue's streaming gate reads it).
  const std::shared_ptr<transport::ConnectionRegistry>& registry() const noexcept {
    return core_->registry;
  }

  /// Stops the enhancer workers, then sends `Shutdown` and waits for the engine's
  /// acknowledgement; at once when it has ended.
  boost::asio::awaitable<void> shutdown() const;

  std::string_view name() const noexcept override { return "server"; }
  boost::asio::awaitable<core::Result<void>> apply(const core::Settings& old_settings,
                                                   const core::Settings& new_settings) override;

 private:
  struct Current {
    std::mutex mu;
    SettingsPtr settings;
  };
  explicit ServerHandle(std::shared_ptr<CoreParts> core, std::shared_ptr<Current> current)
      : core_(std::move(core)), current_(std::move(current)) {}

  std::shared_ptr<CoreParts> core_;
  std::shared_ptr<Current> current_;
  std::optional<Extras> extras_;
  std::shared_ptr<const api::ApiState> api_state_;
};

}  // namespace keel::server
