#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/core/library/job_control.hpp"
#include "keel/gui/backend/backend.hpp"
#include "keel/gui/bench_report/gpu_benchmark.hpp"
#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/host/host_shared.hpp"
#include "keel/gui/host/notices.hpp"
#include "keel/gui/model/library_view.hpp"
#include "keel/gui/model/settings_draft.hpp"
#include "keel/gui/model/throughput_history.hpp"
#include "keel/gui/model/tone.hpp"
#include "keel/gui/selftest/check.hpp"
#include "keel/gui/tasks/system_open.hpp"
#include "keel/gui/updates/update_state.hpp"
#include "keel/jobs/cache/cache_manager.hpp"
#include "keel/jobs/tools/tool_locator.hpp"
#include "keel/server/diagnostics/firewall.hpp"
#include "keel/server/platform/screens.hpp"
#include "keel/server/status.hpp"
#include "keel/transport/registry.hpp"

/// The window's whole view state, rebuilt from each backend snapshot, and the texts derived
/// from it (status line, notice boxes, page marks). Pure: no drawing, no threads.
namespace keel::gui::model {

/// The pages in the order of the page list.
inline constexpr std::array<Panel, 7> kPanels{Panel::Library,     Panel::Sources, Panel::Screens,
                                              Panel::Enhancement, Panel::Network, Panel::Settings,
                                              Panel::Diagnostics};
/// The label of a page in the page list ("Library", "Sources", ...).
std::string_view panel_label(Panel panel) noexcept;
/// The tooltip of a page mark.
inline constexpr std::string_view kAttentionTooltip = "Needs your attention";
/// The version this program shows as its own.
inline constexpr std::string_view kRunningVersion = "1.0.5";
/// The separator of the status line's pieces.
inline constexpr std::string_view kStatusSeparator = "  \xC2\xB7  ";

/// One Plex Media Server of the linked account.
struct PlexServerEntry {
  /// Its machine identifier, which `ChoosePlexServer` carries.
  std::string id;
  std::string name;
  /// False for a server shared with the account.
  bool owned = false;
  friend bool operator==(const PlexServerEntry&, const PlexServerEntry&) = default;
};

/// The longest code lifetime the pages show; a service that promises more is not believed.
inline constexpr std::uint64_t kMaxCodeLifetimeSec = 3600;

/// The Plex link as the Sources page shows it (read from the Plex status record). Texts from
/// outside are cleaned of control and hidden characters.
struct PlexView {
  /// The code waiting to be entered on Plex's link page.
  std::optional<std::string> link_code;
  /// The chosen server's name (its machine identifier when it has no name).
  std::optional<std::string> server;
  /// Whether the chosen server answered the last check.
  bool server_reachable = false;
  /// A sentence for the user about the link or the server list.
  std::optional<std::string> error;
  /// Whether a Plex account is linked.
  bool linked = false;
  /// The whole status record, for the page's further details (account, server choices).
  core::json::Value status;

  /// The view of one status refresh: `status.view` is read leniently, so a missing or
  /// mistyped member reads as absent.
  static PlexView from_status(const SourceStatus& status);
  friend bool operator==(const PlexView&, const PlexView&) = default;
};

/// The further details of the Plex link that the Sources page's cards show, read from the
/// same status record (leniently, texts cleaned of control and hidden characters).
struct PlexLinkView {
  /// The linked account's name.
  std::optional<std::string> account;
  /// The chosen server's machine identifier and version.
  std::optional<std::string> chosen_server_id;
  std::optional<std::string> server_version;
  /// The account's servers in list order.
  std::vector<PlexServerEntry> servers;
  /// The page where the code is entered, and the seconds left (at most
  /// `kMaxCodeLifetimeSec`), while a code waits.
  std::optional<std::string> link_url;
  std::uint64_t link_expires_sec = 0;

  static PlexLinkView from_status(const SourceStatus& status);
  friend bool operator==(const PlexLinkView&, const PlexLinkView&) = default;
};

/// A Jellyfin Quick Connect code waiting for approval.
struct QuickConnectView {
  std::string code;
  /// The server the code is for.
  std::string address;
  /// Seconds left, at most `kMaxCodeLifetimeSec`.
  std::uint64_t expires_sec = 0;
  friend bool operator==(const QuickConnectView&, const QuickConnectView&) = default;
};

/// A Jellyfin server as the page shows it: the linked one, or one found on the network.
struct JellyfinServerView {
  std::string name;
  std::string address;
  std::optional<std::string> version;
  /// Whether the server answered the last check.
  bool reachable = false;
  friend bool operator==(const JellyfinServerView&, const JellyfinServerView&) = default;
};

/// The Jellyfin link as the Sources page shows it (read from the Jellyfin status record).
struct JellyfinView {
  /// The server address the page shows: the linked server's, else the pending Quick
  /// Connect's.
  std::optional<std::string> server_text;
  std::optional<JellyfinServerView> linked_server;
  /// The Quick Connect code waiting for approval.
  std::optional<std::string> quick_connect_code;
  std::optional<std::string> error;
  bool linked = false;
  /// The whole status record.
  core::json::Value status;

  static JellyfinView from_status(const SourceStatus& status);
  friend bool operator==(const JellyfinView&, const JellyfinView&) = default;
};

/// The further details of the Jellyfin link that the Sources page's cards show.
struct JellyfinLinkView {
  /// The account the link signed in with.
  std::optional<std::string> user_name;
  std::optional<QuickConnectView> quick_connect;

  static JellyfinLinkView from_status(const SourceStatus& status);
  friend bool operator==(const JellyfinLinkView&, const JellyfinLinkView&) = default;
};

/// One Jellyfin server found on the network.
using FoundJellyfin = JellyfinServerView;

/// At most this many found servers are shown.
inline constexpr std::size_t kMaxFoundServers = 64;
/// The found servers as the page may draw them: names and addresses cleaned of control and
/// hidden characters, only http and https addresses with a host, at most `kMaxFoundServers`.
std::vector<FoundJellyfin> found_servers(const std::vector<FoundServer>& rows);

/// The Jellyfin sign-in form; its texts survive page switches.
struct JellyfinForm {
  std::string address;
  std::string user_name;
  /// Emptied by the "Sign in" click that sends it.
  std::string password;
};

/// The updater as the pages show it; set by the window application, never by `apply`.
struct UpdateStatus {
  updates::UpdateState state;
  /// The version of a ready update (only while the state is ready).
  std::optional<std::string> ready_version;
  std::string running_version{kRunningVersion};
  /// Why a ready update waits (only while the state is ready).
  std::optional<std::string> busy_reason;
  /// A restart click is waiting for a quiet moment.
  bool restart_requested = false;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

/// What the host is busy with.
struct HostActivity {
  bool diagnostics_refresh = false;
  bool self_test = false;
  bool firewall_helper = false;
  bool benchmark = false;
  bool upload = false;
  /// A Plex or Jellyfin linking command runs.
  bool sources = false;

  static HostActivity from_busy(const std::array<bool, HostShared::kBusyFlags>& busy) noexcept;
  friend bool operator==(const HostActivity&, const HostActivity&) = default;
};

/// The further host blocks only the pages read.
struct HostBlocks {
  /// What host tasks left for the window in the last snapshot.
  std::vector<Handover> handover;
  /// The newest log lines.
  std::shared_ptr<const std::vector<std::string>> log;
  bool force_packaged = false;
};

/// The window's view state. Created once, then `apply` with every snapshot. The pages read the
/// members directly and change only the library view, the settings draft, `page`, the
/// `port_changed` flag and `confirm_clear_cache`. Window thread only.
class AppModel {
 public:
  server::ServerStatus server;
  std::optional<jobs::cache::CacheUsage> cache;
  LibraryView library;
  std::vector<transport::ClientEntry> connections;
  core::library::JobsSnapshot jobs;
  SettingsDraft settings;
  /// The host's notices (standing problems are added by `all_notices`).
  std::vector<Notice> notices;
  /// The last non-empty result of a search for Jellyfin servers.
  std::vector<FoundJellyfin> jellyfin_found;
  /// What the Jellyfin sign-in form holds.
  JellyfinForm jellyfin_form;
  /// The library folders' scan states.
  std::vector<core::watch::FolderStatus> folder_scans;
  std::vector<server::platform::ScreenEntry> screens;
  /// The remote hub's view; none without a running server.
  std::optional<server::remote::RemoteView> remote;
  /// The last tool search; none before the tools were looked for.
  std::optional<jobs::tools::LocatedTools> tools;
  std::optional<selftest::SelfTestReport> self_test;
  /// The last GPU benchmark report; none before the first successful run.
  std::optional<bench::GpuBenchmark> benchmark;
  /// None while the link is being checked.
  std::optional<PlexView> plex;
  /// The enhancer's picture engine in one line.
  std::optional<std::string> enhancer;
  UpdateStatus update;
  /// The menu-bar icon is shown (set by the window); without it closing the window quits.
  bool tray_present = true;
  /// None while the link is being checked.
  std::optional<JellyfinView> jellyfin;
  /// The cards' details of both links; none while the link is being checked.
  std::optional<PlexLinkView> plex_link;
  std::optional<JellyfinLinkView> jellyfin_link;
  std::optional<server::diagnostics::FirewallReport> firewall;
  /// The desktop's settings programs that the firewall card's buttons open; found by the
  /// window once at start (none here: no button).
  tasks::DesktopSettings desktop_settings;
  ThroughputHistory throughput;
  /// The snapshot's time, ms since the Unix epoch.
  std::int64_t now_ms = 0;
  /// The saved port last seen.
  std::optional<std::uint16_t> last_port;
  /// Set when the saved port changed; the window clears it and runs the diagnostics again.
  bool port_changed = false;
  /// The Diagnostics page's "Clear cache" question is open; kept here so that it survives
  /// page switches.
  bool confirm_clear_cache = false;
  HostActivity activity;
  HostBlocks host;
  Panel page = Panel::Library;

  /// Empty: stopped, no rows, no connections, default settings, sources being checked.
  AppModel();

  /// Takes over the snapshot's blocks; rebuilds the library rows for a new library revision
  /// or a new minute (the rows carry ages). Many new rows are made over several calls (see
  /// `LibraryView::rebuild_step`); the library view shows the previous rows until then.
  void apply(BackendSnapshot snapshot);
  /// The shortest time between two row rebuilds of a library that keeps changing.
  static constexpr std::chrono::milliseconds kRowsEvery{1000};
  /// Whether the last snapshot's library revision differs from the one before (a library
  /// being probed changes at every snapshot).
  bool library_changing() const noexcept { return library_changing_; }

  /// "Running  ·  Port 47800  ·  2 clients  ·  1 title  ·  1 running, 4 queued".
  std::string status_line() const;
  /// The host's notices, then the standing problems (failed server, failed save, unreadable
  /// folders, missing tools).
  std::vector<Notice> all_notices() const;
  /// The mark of a page in the page list (info, warning or error), or none.
  std::optional<Tone> attention(Panel panel) const;

 private:
  struct RowsBuilt {
    std::uint64_t revision = 0;
    std::int64_t minute = 0;
    std::int64_t at_ms = 0;
  };
  std::optional<RowsBuilt> rows_built_;
  std::optional<std::uint64_t> last_revision_;
  bool library_changing_ = false;
};

}  // namespace keel::gui::model
