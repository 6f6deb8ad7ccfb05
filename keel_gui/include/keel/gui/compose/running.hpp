#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/controller/settings_controller.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/library/hub.hpp"
#include "keel/core/mp4/plan_cache.hpp"
#include "keel/core/runtime/library_runtime.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/gui/host/settings_op.hpp"
#include "keel/jobs/cache/cache_manager.hpp"
#include "keel/jobs/system/job_system.hpp"
#include "keel/jobs/tools/tool_locator.hpp"
#include "keel/server/advertise.hpp"
#include "keel/server/client_gate.hpp"
#include "keel/server/handle.hpp"

namespace keel::gui {

/// Why the composition failed; `text` is what the window shows.
struct ComposeError {
  enum class Kind { Core, Server, Jobs, Io };
  Kind kind = Kind::Core;
  std::string text;

  static ComposeError core(const core::Error& e) { return {Kind::Core, e.text()}; }
  static ComposeError server(const server::Error& e) { return {Kind::Server, e.text()}; }
  static ComposeError io(std::string cause) { return {Kind::Io, "i/o error: " + cause}; }
};

/// What the composition takes besides the settings.
struct ComposeInputs {
  core::AppPaths paths;
  /// The server's default display name.
  std::string machine_name;
  /// The mDNS advertiser; none advertises nothing.
  std::shared_ptr<server::advertise::Advertise> advertiser;
  /// The host runtime and its blocking pool.
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  /// Where the remote door binds (the server's port, UDP).
  std::vector<boost::asio::ip::address> door_addresses{boost::asio::ip::address_v4::loopback()};
  /// The runtime's connection loops for the server's listener; none: its connections run on
  /// `executor`.
  std::vector<boost::asio::any_io_executor> connection_loops;
};

/// The limits of the staged shutdown; tests shorten them.
struct ShutdownLimits {
  /// The overall deadline, which bounds the jobs' grace.
  std::chrono::milliseconds overall{6'000};
  /// The server stage's ceiling: past it the shutdown goes on without waiting for the server.
  std::chrono::milliseconds server{4'000};
  /// The jobs' longest grace.
  std::chrono::milliseconds jobs{3'000};
  /// The library state write's limit, whatever time is left.
  std::chrono::milliseconds library{1'000};
};

/// The composed system: every long-lived part of the hosted server, in the order it is made.
/// Shared; each part guards itself.
class Running {
 public:
  static constexpr std::uint64_t kCacheLimit = 17'179'869'184ULL;

  /// Restores the library, starts the jobs, the library runtime and the server (see the
  /// implementation for the order). Nothing is started for settings that do not validate.
  static boost::asio::awaitable<tl::expected<std::shared_ptr<Running>, ComposeError>> start(
      ComposeInputs inputs, core::Settings settings);

  Running() = default;
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  /// Takes the system down in stages under one deadline (`limits.overall`, 6 s): pauses the
  /// jobs, stops the server (for at most `limits.server`, 4 s; a server still stopping then is
  /// left to end on its own, with a warning), gives the jobs min(3 s, time left) to stop, then
  /// writes the library state within 1 s, however little time is left, so that a hung server
  /// or slow jobs never cost the last state. Returns the first failed stage's text ("the
  /// library state was not written in time at shutdown", "the library state could not be
  /// written at shutdown"); failed stages are logged ("shutdown stage failed").
  static boost::asio::awaitable<std::optional<std::string>> shutdown(
      std::shared_ptr<Running> running, ShutdownLimits limits = {});

  /// "server", "library", "jobs", in this order.
  core::SettingsController::TargetList settings_targets() const;

  /// Whether reading the path's metadata fails with not-found.
  bool gone(const std::filesystem::path& path) const;

  core::AppPaths paths;
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;

  std::shared_ptr<const core::FileSystemView> fs;
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<core::EventBus> events;
  std::shared_ptr<core::library::LibraryHub> hub;
  std::shared_ptr<core::mp4::PlanCache> plans;
  std::shared_ptr<jobs::cache::CacheManager> cache;
  jobs::tools::LocatedTools tools;
  std::shared_ptr<server::ClientGate> gate;
  std::shared_ptr<jobs::JobSystem> jobs;
  std::shared_ptr<core::runtime::LibraryRuntime> library;
  std::shared_ptr<server::ServerHandle> server;

 private:
  // Carries the library runtime's status to the server's inputs until the system goes.
  core::StopSignal bridge_stop_;
};

/// The composed system with its settings path, as the backend holds it while running.
struct HostCore {
  std::shared_ptr<Running> running;
  std::shared_ptr<core::SettingsController> controller;
  SettingsSender settings_tx;
};

}  // namespace keel::gui
