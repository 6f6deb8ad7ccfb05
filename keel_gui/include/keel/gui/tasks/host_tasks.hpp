#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "keel/core/dto/ids.hpp"
#include "keel/core/library/observation.hpp"
#include "keel/gui/compose/running.hpp"
#include "keel/gui/host/host_shared.hpp"
#include "keel/gui/tasks/benchmark_source.hpp"
#include "keel/server/diagnostics/firewall.hpp"

// The work the window's commands start on the host runtime. Each task holds its shared
// references for as long as it runs, does its slow part on the blocking pool, reports through
// at most one notice and wakes the window once at its end.
namespace keel::gui::tasks {

/// Applies `observation` to the library; a refusal becomes the error notice
/// `label` + ": " + the error. A blocking job that ended abnormally is only logged
/// (`label` + " panicked").
boost::asio::awaitable<void> run_library_change(std::shared_ptr<HostShared> shared,
                                                std::shared_ptr<HostCore> core, std::string label,
                                                core::library::Observation observation);

/// Empties the thumbnail and sound cache: "The cache was cleared: <size> freed.".
boost::asio::awaitable<void> clear_cache(std::shared_ptr<HostShared> shared,
                                         std::shared_ptr<HostCore> core);

/// Applies the user's choices for `item`, unless the title is no longer made of the files
/// `seen` names (then the warning "The change to the title was not applied: " + the reason
/// + "."); a failed apply is the error notice "The change to the title: " + the error.
boost::asio::awaitable<void> set_overrides(std::shared_ptr<HostShared> shared,
                                           std::shared_ptr<HostCore> core, core::dto::ItemId item,
                                           core::library::TitleSeen seen,
                                           core::dto::Overrides overrides);

/// Deletes a title's files from disk and returns the notice that tells how it went. Nothing is
/// deleted when the title is no longer made of the files `seen` names. Only
/// entries inside an enabled library folder are removed: each one through a descriptor of
/// its folder (opened without following a final link), checked there without following links,
/// and unlinked relative to it, so a link is removed itself and never its target, a folder is
/// never removed, and a path swapped for a link on the way cannot lead elsewhere. Blocking.
Notice delete_title_files(const HostCore& core, const core::dto::ItemId& item,
                          const core::library::TitleSeen& seen);

/// `delete_title_files` on the blocking pool; pushes its notice.
boost::asio::awaitable<void> delete_title(std::shared_ptr<HostShared> shared,
                                          std::shared_ptr<HostCore> core, core::dto::ItemId item,
                                          core::library::TitleSeen seen);

/// Looks for ffmpeg and ffprobe and checks the firewall for the server's port, unless another
/// refresh runs (the tool-search busy flag). A tool found that the stored result lacked gives
/// an info notice.
boost::asio::awaitable<void> refresh_diagnostics(
    std::shared_ptr<HostShared> shared, std::shared_ptr<HostCore> core,
    std::shared_ptr<server::diagnostics::FirewallProbe> probe);

/// The port the firewall is checked for: the listening port, else the configured one.
std::uint16_t server_port(const HostCore& core);

/// Runs this system's firewall helper (there is none here: it fails at once with "the firewall
/// helper only works on Windows"), pushes the notice, releases the firewall busy flag, then runs
/// the diagnostics refresh.
boost::asio::awaitable<void> allow_firewall(
    std::shared_ptr<HostShared> shared, std::shared_ptr<HostCore> core, std::uint16_t port,
    std::shared_ptr<server::diagnostics::FirewallProbe> probe);

/// The self-test over the running server, its inputs read once at the start; stores the
/// report (replacing the last one), clears the self-test busy flag, then wakes the window. The
/// caller has taken the flag.
boost::asio::awaitable<void> run_self_test(std::shared_ptr<HostShared> shared,
                                           std::shared_ptr<HostCore> core);

/// The GPU benchmark: refused without a `source` ("The server isn't running.") or while a screen
/// holds the GPU; otherwise the worker's benchmark on `blocking`, awaited for at most `limit`.
/// A report replaces the stored one under the diagnostics lock, with no notice; every failure
/// (no report, the worker's failure text, the time limit) is one error notice and keeps the old
/// report. A worker still running at the limit is left to its blocking thread and its late
/// answer dropped. Clears the benchmark busy flag (which the caller has taken), then wakes the
/// window.
boost::asio::awaitable<void> run_benchmark(std::shared_ptr<HostShared> shared,
                                           std::shared_ptr<BenchmarkSource> source,
                                           boost::asio::any_io_executor blocking,
                                           std::chrono::milliseconds limit = kBenchmarkLimit);

/// Sends a benchmark report: the notice "Report sent to Vorelan. Thank you!" or "The report
/// could not be sent: " + the reason. Clears the upload busy flag (which the caller has taken),
/// then wakes the window.
boost::asio::awaitable<void> send_benchmark_report(std::shared_ptr<HostShared> shared,
                                                   std::shared_ptr<ReportSender> sender,
                                                   core::json::Value report);

}  // namespace keel::gui::tasks
