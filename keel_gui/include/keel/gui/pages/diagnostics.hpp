#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/library/job_control.hpp"
#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/model/app_model.hpp"
#include "keel/gui/pages/ui.hpp"
#include "keel/gui/selftest/check.hpp"
#include "keel/gui/tasks/system_open.hpp"
#include "keel/jobs/cache/cache_manager.hpp"
#include "keel/server/diagnostics/firewall.hpp"
#include "keel/server/status.hpp"

/// The cards of the Diagnostics and Network pages: firewall and local network, problems,
/// self-test, background jobs, cache, log, listeners, connection tips and the counters since
/// start. Each draws at the cursor of the area it is given and appends the commands of the
/// user's clicks. Window thread only.
namespace keel::gui::panels {

// --- Diagnostics page -----------------------------------------------------------------------

/// The title row: "Diagnostics" and, at the right end, the "Check again" button.
void diagnostics_header(Ui& ui, bool running, std::vector<UiCommand>& commands);
/// "Check again" ("Checking..." and disabled while a check runs); appends `RunDiagnostics`.
void check_again_button(Ui& ui, bool running, std::vector<UiCommand>& commands);
/// The cards in their frames, 8 points apart; the problems card only with problems.
void diagnostics_cards(Ui& ui, model::AppModel& model, std::vector<UiCommand>& commands);

/// The addresses `OpenUrl` is given for the two settings panes the firewall card names; the
/// window opens them with the desktop's settings programs.
using tasks::kFirewallSettingsUrl;
using tasks::kLocalNetworkSettingsUrl;

/// What this PC really does, shown beside the firewall card's advice: where the plain HTTP
/// listener takes connections and what the firewall check found.
std::vector<std::string> firewall_facts(
    const std::optional<boost::asio::ip::tcp::endpoint>& listener,
    const std::optional<server::diagnostics::FirewallReport>& report);
/// The card "macOS firewall and local network" with this PC's facts under its note.
void firewall_section(Ui& ui, const model::AppModel& model, std::vector<UiCommand>& commands);
/// "Open Firewall Settings" and "Open Local Network Settings", each only where this desktop has
/// a program that opens that pane.
void firewall_buttons(Ui& ui, const tasks::DesktopSettings& settings,
                      std::vector<UiCommand>& commands);
/// "Problems", then each problem in the warning colour.
void problems_section(Ui& ui, std::span<const std::string> problems);

/// "Self-test": the run button, the summary badge, the note and the results grid.
void self_test_section(Ui& ui, const std::optional<selftest::SelfTestReport>& report, bool running,
                       std::vector<UiCommand>& commands);
void self_test_row(Ui& ui, const std::optional<selftest::SelfTestReport>& report, bool running,
                   std::vector<UiCommand>& commands);

/// "Background jobs": the controls row, then the grid "jobs" of running, queued and failed jobs.
void jobs_card(Ui& ui, const core::library::JobsSnapshot& jobs, std::vector<UiCommand>& commands);
/// "Pause all" / "Resume", "Retry failed jobs" (with failures), and the counts.
void job_controls(Ui& ui, const core::library::JobsSnapshot& jobs,
                  std::vector<UiCommand>& commands);
/// "3 running, 12 queued" + " (paused)" while paused.
std::string job_counts_text(const core::library::JobsSnapshot& jobs);
/// One job as a grid row: what it does ("Probing", ...), its file, and its state pill.
void job_row(Ui& ui, const core::library::JobView& job);
/// The state pill's text and tone: the error (or "failed") in red, the rounded percentage in
/// blue, else "queued" in grey.
std::pair<std::string, model::Tone> job_pill(const core::library::JobView& job);

/// "Cache": the usage bar and its note (with a known usage), then the buttons.
void cache_section(Ui& ui, const std::optional<jobs::cache::CacheUsage>& usage, bool& confirm,
                   std::vector<UiCommand>& commands);
/// "Open cache folder", and "Clear cache", which asks first; only the confirming click appends
/// `ClearCache`.
void cache_buttons(Ui& ui, std::vector<UiCommand>& commands, bool& confirm);

/// "Log" with "Copy log", then the lines (or "Nothing logged yet.").
void log_section(Ui& ui, std::span<const std::string> lines, std::vector<UiCommand>& commands);
/// The lines joined by line feeds, none after the last.
std::string log_text(std::span<const std::string> lines);

// --- Network page ---------------------------------------------------------------------------

/// The counters since the app started.
struct TransportTotals {
  std::uint64_t streams_active = 0;
  std::uint64_t streams_total = 0;
  std::uint64_t streams_failed = 0;
  std::uint64_t connection_count = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t refused = 0;

  static TransportTotals of(const server::ServerStatus& status) noexcept;
};

/// The listener's address ("127.0.0.1:47800", "[::1]:47800"), or "not listening".
std::string listener_text(const std::optional<boost::asio::ip::tcp::endpoint>& address);
/// "Listeners": the grid "listeners", then an amber pill per problem.
void listeners_card(Ui& ui, const server::ServerStatus& status);
void listener_rows(Ui& ui, const server::ServerStatus& status);
void bonjour_row(Ui& ui, bool advertised);
/// "Since the app started" with the grid "health".
void health_card(Ui& ui, TransportTotals totals);
void health_rows(Ui& ui, const TransportTotals& totals);
/// "Connection tips": one bulleted row per tip.
void connection_tips(Ui& ui);
void tip_row(Ui& ui, std::string_view tip);

}  // namespace keel::gui::panels
