#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/json.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/gui/bench_report/gpu_benchmark.hpp"
#include "keel/gui/host/notices.hpp"
#include "keel/gui/selftest/check.hpp"
#include "keel/jobs/tools/tool_locator.hpp"
#include "keel/server/diagnostics/firewall.hpp"
#include "keel/server/status.hpp"

namespace keel::gui {

/// The composed system as the backend holds it (made by the composition root).
struct HostCore;

/// Where the host's composition stands. Goes Starting → Running or Starting → Failed, once.
struct BackendState {
  enum class Kind { Starting, Running, Failed };
  Kind kind = Kind::Starting;
  /// Set for Running.
  std::shared_ptr<HostCore> core;
  /// The composition failure's text, for Failed.
  std::string failure;
};

/// What the diagnostics page shows of the host's own checks.
struct DiagnosticsRecord {
  /// The ffmpeg and ffprobe locations last found; none before the first search.
  std::optional<jobs::tools::LocatedTools> tools;
  /// The last successful firewall check.
  std::optional<server::diagnostics::FirewallReport> firewall;
  /// The last self-test; none before the first run.
  std::optional<selftest::SelfTestReport> self_test;
  /// The last GPU benchmark report; a failed run leaves it in place.
  std::optional<bench::GpuBenchmark> benchmark;
};

/// One remote source's status as its refresh gave it.
struct SourceStatus {
  /// What the Sources page shows, as the source's client wrote it.
  core::json::Value view;
  /// The link code (Plex PIN, Jellyfin Quick Connect code) the user has yet to enter.
  std::optional<std::string> pending_code;
  friend bool operator==(const SourceStatus&, const SourceStatus&) = default;
};

/// The last Plex and Jellyfin statuses.
struct SourcesRecord {
  std::optional<SourceStatus> plex;
  std::optional<SourceStatus> jellyfin;
  friend bool operator==(const SourcesRecord&, const SourcesRecord&) = default;
};

/// A Jellyfin server found on the network, as the search gave it.
struct FoundServer {
  std::string name;
  std::string address;
  friend bool operator==(const FoundServer&, const FoundServer&) = default;
};

/// A record a host task leaves for the window; each snapshot takes the whole list.
struct Handover {
  std::string kind;
  std::string text;
  friend bool operator==(const Handover&, const Handover&) = default;
};

/// The state the host shares with the window's backend calls, every host task and the session
/// handler. One object behind a `std::shared_ptr`; every member is safe from any thread. Each
/// lock is held only to copy or store, and no two are held at once.
class HostShared {
 public:
  /// The long commands that run one at a time, in the snapshot's order.
  enum class Busy : std::uint8_t { ToolSearch, SelfTest, Firewall, Benchmark, Upload };
  static constexpr std::size_t kBusyFlags = 5;

  HostShared(core::AppPaths paths, std::shared_ptr<const core::Settings> initial_settings,
             std::function<void()> repaint);

  const core::AppPaths& paths() const noexcept { return paths_; }
  /// The settings read at start, shown while the system is not running.
  const std::shared_ptr<const core::Settings>& initial_settings() const noexcept {
    return initial_settings_;
  }
  const std::shared_ptr<core::SystemClock>& clock() const noexcept { return clock_; }

  BackendState state() const;
  /// The running system, or null while starting or after a failure.
  std::shared_ptr<HostCore> running() const;
  /// Replace the starting state; later calls change nothing. Wakes the window.
  void set_running(std::shared_ptr<HostCore> core);
  void set_failed(std::string text);

  Notices& notices() noexcept { return notices_; }
  const Notices& notices() const noexcept { return notices_; }

  /// Runs `f(DiagnosticsRecord&)` under the diagnostics lock.
  template <class F>
  decltype(auto) with_diagnostics(F&& f) {
    std::lock_guard lock(diagnostics_mu_);
    return std::forward<F>(f)(diagnostics_);
  }
  DiagnosticsRecord diagnostics() const {
    std::lock_guard lock(diagnostics_mu_);
    return diagnostics_;
  }

  /// The server status last seen, for snapshots while the system is not running.
  void set_last_status(server::ServerStatus status);
  server::ServerStatus last_status() const;

  void set_sources(SourcesRecord record);
  SourcesRecord sources() const;

  /// The last search for Jellyfin servers; each search replaces the whole list.
  void set_found_jellyfin(std::vector<FoundServer> rows);
  std::vector<FoundServer> found_jellyfin() const;

  /// Counts the source linking tasks that run, so the Sources page waits with new ones.
  void source_task_started() noexcept { source_tasks_.fetch_add(1, std::memory_order_acq_rel); }
  void source_task_ended() noexcept { source_tasks_.fetch_sub(1, std::memory_order_acq_rel); }
  bool source_task_running() const noexcept {
    return source_tasks_.load(std::memory_order_acquire) > 0;
  }

  void hand_over(Handover record);
  /// The handed-over records; the host keeps an empty list.
  std::vector<Handover> take_handover();

  /// Sets the flag; true when it was clear (the caller may start its task).
  bool try_take(Busy flag) noexcept {
    return !busy_[static_cast<std::size_t>(flag)].exchange(true, std::memory_order_acq_rel);
  }
  void release(Busy flag) noexcept {
    busy_[static_cast<std::size_t>(flag)].store(false, std::memory_order_release);
  }
  bool busy(Busy flag) const noexcept {
    return busy_[static_cast<std::size_t>(flag)].load(std::memory_order_acquire);
  }

  void set_window_visible(bool visible) noexcept { visible_.store(visible); }
  bool window_visible() const noexcept { return visible_.load(); }
  /// Asks the window for a new frame when it is visible and a repaint hook was given.
  void wake() const;

  /// True for the first caller only: that caller runs the one-time shutdown.
  bool begin_shutdown() noexcept { return !shut_down_.exchange(true); }
  bool shut_down() const noexcept { return shut_down_.load(); }
  /// Why the one-time shutdown did not end cleanly (the state files may lack the latest
  /// changes); the first reason is kept. None while it has not run or when it ended cleanly.
  void set_shutdown_failure(std::string why);
  std::optional<std::string> shutdown_failure() const;

  /// Raised by the source tasks; the source poller waits on it.
  core::WatchSender<std::uint64_t>& sources_refresh() noexcept { return sources_refresh_; }
  /// Asks the event pump to end (at shutdown).
  const core::StopSignal& pump_stop() const noexcept { return pump_stop_; }

 private:
  const core::AppPaths paths_;
  const std::shared_ptr<const core::Settings> initial_settings_;
  const std::shared_ptr<core::SystemClock> clock_ = core::SystemClock::make();
  const std::function<void()> repaint_;

  mutable std::shared_mutex state_mu_;
  BackendState state_;

  mutable std::mutex status_mu_;
  server::ServerStatus last_status_;

  Notices notices_;

  mutable std::mutex diagnostics_mu_;
  DiagnosticsRecord diagnostics_;

  mutable std::mutex sources_mu_;
  SourcesRecord sources_;

  mutable std::mutex found_mu_;
  std::vector<FoundServer> found_;
  std::atomic<int> source_tasks_{0};

  mutable std::mutex handover_mu_;
  std::vector<Handover> handover_;

  std::array<std::atomic<bool>, kBusyFlags> busy_{};
  std::atomic<bool> visible_{true};
  std::atomic<bool> shut_down_{false};
  mutable std::mutex shutdown_mu_;
  std::optional<std::string> shutdown_failure_;
  core::WatchSender<std::uint64_t> sources_refresh_{0};
  core::StopSignal pump_stop_;
};

}  // namespace keel::gui
