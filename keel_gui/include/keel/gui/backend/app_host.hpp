#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/instance/app_paths.hpp"
#include "keel/gui/autostart/autostart.hpp"
#include "keel/gui/backend/backend.hpp"
#include "keel/gui/backend/host_runtime.hpp"
#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/error/error.hpp"
#include "keel/gui/host/host_shared.hpp"
#include "keel/gui/tasks/benchmark_source.hpp"
#include "keel/server/advertise.hpp"
#include "keel/server/diagnostics/firewall.hpp"

namespace keel::gui {

/// What the host is started with.
struct HostOptions {
  core::AppPaths paths;
  /// This computer's name ("PC" when it has none); the server's default name.
  std::string machine_name;
  /// The running program, for the start-at-login registration.
  std::filesystem::path executable;
  std::shared_ptr<autostart::Autostart> autostart;
  /// The mDNS advertiser; none advertises nothing.
  std::shared_ptr<server::advertise::Advertise> advertiser;
  /// The addresses the remote door binds (it always runs): loopback unless set;
  /// `platform_default` names every interface, as a door reached from away must.
  std::vector<boost::asio::ip::address> door_addresses{boost::asio::ip::address_v4::loopback()};
  /// How the firewall is read for the diagnostics.
  std::shared_ptr<server::diagnostics::FirewallProbe> firewall;
  /// The desktop's opener for folders and addresses.
  std::filesystem::path opener = "xdg-open";
  /// What the GPU benchmark runs; none: the running server's enhancer.
  std::shared_ptr<tasks::BenchmarkSource> benchmark;
  /// How long a benchmark run waits for the worker.
  std::chrono::milliseconds benchmark_limit = tasks::kBenchmarkLimit;
  /// Where "Send report" sends the benchmark report; none: the report service at
  /// `report_service`.
  std::shared_ptr<tasks::ReportSender> report_sender;
  /// The report service's address; none is set by default, so nothing outside this PC is
  /// contacted until one is (a send then says that no address is set).
  std::optional<std::string> report_service;
  /// How long the one-time shutdown waits for the staged shutdown, whose stages have limits of
  /// their own (at most about 8 s); reached only when the runtime's threads are all stuck.
  std::chrono::milliseconds shutdown_wait{15'000};

  /// The folders from `VORELAN_HOME` or `HOME`, the machine name, the XDG start-at-login
  /// mechanism (or the do-nothing one), mDNS through the system's responder, and the running
  /// program's path. Errors: the folders (Settings kind) or the program's path (Io kind).
  static Result<HostOptions> platform_default();
};

/// The server side of the desktop program, in process: its own runtime ("server-rt"), the
/// shared state and the host task that composes the system. The window talks to it only
/// through `dispatch`, the shared state, `set_window_visible`, `session_handler` and the
/// shutdown. Called from the window's thread; nothing here waits for the runtime's work except
/// the shutdown.
class AppHost final : public Backend {
 public:
  /// Reads settings.json (a failure is the Settings error), builds the runtime and the shared
  /// state, and starts the host task; returns at once. `repaint` asks the window for a frame.
  static Result<std::unique_ptr<AppHost>> start(HostOptions options, std::function<void()> repaint);
  static Result<std::unique_ptr<AppHost>> start_default(std::function<void()> repaint);

  /// Runs the one-time shutdown, then stops the runtime (at most 1 s for what is left, and
  /// 5 s for its threads to end). Threads that do not end are left running: the shared state
  /// and the composed system are then never destroyed, and the process may exit.
  ~AppHost() override;
  AppHost(const AppHost&) = delete;
  AppHost& operator=(const AppHost&) = delete;

  /// Routes one command and returns at once; dropped (debug log "ignored: the backend is not
  /// running") while the system is not running.
  /// Copies the shared state and, while running, reads the composed system; short locks only.
  BackendSnapshot snapshot() override;
  void dispatch(UiCommand command) override;
  void set_window_visible(bool visible) override { shared_->set_window_visible(visible); }
  std::optional<SessionHandler> session_handler() override { return handler(); }
  /// The handler of power and session events; it must not outlive the host.
  SessionHandler handler();
  /// Logs "an update restarts the app: shutting down" and runs the one-time shutdown.
  void shut_down_for_update() override;
  /// The staged stop of the composed system, at most once per host; blocks the calling
  /// thread (for at most `HostOptions::shutdown_wait`), which must not be a runtime thread.
  /// Returns why it did not end cleanly (whichever call ran it), e.g. "the library state
  /// could not be written at shutdown"; none when it did or there was nothing to stop.
  std::optional<std::string> shutdown_once();
  std::optional<std::string> finish() override { return shutdown_once(); }

  const std::shared_ptr<HostShared>& shared() const noexcept { return shared_; }

  AppHost(std::unique_ptr<HostRuntime> runtime, std::shared_ptr<HostShared> shared,
          std::shared_ptr<const HostOptions> options);

 private:
  std::unique_ptr<HostRuntime> runtime_;
  std::shared_ptr<HostShared> shared_;
  std::shared_ptr<const HostOptions> options_;
};

}  // namespace keel::gui
