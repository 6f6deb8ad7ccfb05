#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/library/job_control.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/watch/core.hpp"
#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/host/host_shared.hpp"
#include "keel/jobs/cache/cache_manager.hpp"
#include "keel/server/platform/screens.hpp"
#include "keel/server/remote/hub.hpp"
#include "keel/server/status.hpp"
#include "keel/transport/registry.hpp"

namespace keel::gui {

/// Power and session events the window forwards.
enum class SessionEvent : std::uint8_t { SessionEnding = 0, GoingToSleep = 1, WokenUp = 2 };
using SessionHandler = std::function<void(SessionEvent)>;

/// Everything the window shows, taken once per frame. Shared parts are immutable.
struct BackendSnapshot {
  server::ServerStatus server;
  std::optional<jobs::cache::CacheUsage> cache;
  std::vector<transport::ClientEntry> connections;
  core::library::JobsSnapshot jobs;
  /// The host's notices, then "The settings were not applied: " + the refusal, when one is kept.
  std::vector<Notice> notices;
  /// What host tasks left for the window; each record is in exactly one snapshot.
  std::vector<Handover> handover;
  std::vector<server::platform::ScreenEntry> screens;
  /// The remote hub's devices, pairing invite and door state; none without a running server.
  std::optional<server::remote::RemoteView> remote;
  /// The last tool search and firewall check.
  DiagnosticsRecord diagnostics;
  /// The last Plex and Jellyfin statuses.
  SourcesRecord sources;
  /// The last search for Jellyfin servers on the network.
  std::vector<FoundServer> found_jellyfin;
  /// A source linking task runs.
  bool source_busy = false;
  /// The library folders' scan states, as the library runtime reports them.
  std::vector<core::watch::FolderStatus> folder_scans;
  /// The enhancer's GPU, when the server has an enhancer that names one.
  std::optional<std::string> gpu;
  std::shared_ptr<const core::library::LibrarySnapshot> library;
  std::shared_ptr<const core::Settings> settings;
  /// The newest log lines (empty while logging keeps no tail).
  std::shared_ptr<const std::vector<std::string>> log;
  std::int64_t taken_ms = 0;
  /// ToolSearch, SelfTest, Firewall, Benchmark, Upload.
  std::array<bool, HostShared::kBusyFlags> busy{};
  /// `VORELAN_FORCE_PACKAGED` is exactly "1".
  bool force_packaged = false;
};

/// The window's only way to the server side. Called on the window's thread; nothing waits
/// for the runtime's work except `shut_down_for_update`.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual BackendSnapshot snapshot() = 0;
  /// Returns at once; the effect shows in later snapshots.
  virtual void dispatch(UiCommand command) = 0;
  virtual void set_window_visible(bool visible) = 0;
  /// None for a backend without a server.
  virtual std::optional<SessionHandler> session_handler() = 0;
  virtual void shut_down_for_update() = 0;
  /// Stops the server side before the window goes, once: why that did not end cleanly (the
  /// state files may lack the latest changes), or none. Blocks; a backend without a server
  /// has nothing to stop.
  virtual std::optional<std::string> finish() { return std::nullopt; }
};

/// The stand-in when the host itself could not start: an empty system and one error notice
/// with `message` until it is dismissed.
class OfflineBackend final : public Backend {
 public:
  explicit OfflineBackend(std::string message) : message_(std::move(message)) {}
  BackendSnapshot snapshot() override;
  /// DismissNotices hides the message; everything else is ignored.
  void dispatch(UiCommand command) override;
  void set_window_visible(bool) override {}
  std::optional<SessionHandler> session_handler() override { return std::nullopt; }
  void shut_down_for_update() override {}

 private:
  std::string message_;
  bool dismissed_ = false;
};

/// The newest 200 lines of the process's log tail; empty when logging never started.
std::shared_ptr<const std::vector<std::string>> log_tail();

/// True exactly when `VORELAN_FORCE_PACKAGED` is the one-character text "1".
bool force_packaged(const core::EnvironmentSource& env);

}  // namespace keel::gui
