#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/error.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/library/library.hpp"
#include "keel/core/library/observation.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/core/watch/config.hpp"
#include "keel/core/watch/core.hpp"
#include "keel/core/watch/notify_backend.hpp"
#include "keel/core/watch/scan.hpp"

// The timing of the folder watch: when folders are listed, how change hints are gathered before
// they are looked at, how unreachable folders are retried, and how files still being copied
// are measured until they settle.
namespace keel::core::watch {

/// A file the library still keeps settling; `needs_open_test` once it has been unchanged for
/// the settle time.
using library::SettleCandidate;

/// Where the watch's observations go, and what it reads of the library. The library hub
/// implements it. Every member blocks on the library lock; the watch calls them on the
/// blocking pool only.
class WatchSink {
 public:
  virtual ~WatchSink() = default;
  /// Applies the observations in order as one change (one lock, one finish, at most one
  /// snapshot). The error when the library refused the batch.
  virtual Result<void> apply_batch(std::vector<library::Observation> batch) = 0;
  /// The keys of every file the library tracks.
  virtual std::vector<FileKey> tracked_files() = 0;
  /// The files that are still settling.
  virtual std::vector<SettleCandidate> settle_candidates() = 0;
};

/// A request for a listing that reports every file. The request is stored: one made while the
/// pipeline is busy (or between runs) is taken by its next pass. Thread-safe.
class RescanRequest {
 public:
  /// Asks for the listing and wakes the running pipeline.
  void fire();
  /// True (and cleared) when a request is waiting; several requests count as one.
  bool take();
  /// The running pipeline's wake-up; `id` tells one run's registration from the next.
  void set_waker(std::uint64_t id, std::function<void()> wake);
  void clear_waker(std::uint64_t id);

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::uint64_t waker_id_ = 0;
  std::function<void()> wake_;
};

using FolderStatusSender = WatchSender<std::vector<FolderStatus>>;

/// What every run of the pipeline shares; made once, copies share the same objects.
struct WatchDeps {
  std::shared_ptr<WatchSink> hub;
  std::shared_ptr<const FileSystemView> fs;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<WatchState> state;
  /// The latest folder statuses; starts with an empty list.
  std::shared_ptr<FolderStatusSender> statuses;
  std::shared_ptr<RescanRequest> rescan;
  /// Change notifications; none means polling only whatever the mode.
  std::shared_ptr<NotifyBackend> notifier;
  /// Tells a mounted drive from its empty mount folder; none skips the check.
  std::shared_ptr<const DeviceProbe> devices;
  /// The blocking pool (an asio::thread_pool's executor): every file-system step runs there.
  boost::asio::any_io_executor blocking;
  /// Run on `blocking` after each listing was handed over; none: nothing. A listing's entries
  /// and observations are a block or two per file, all freed at once: this hands them back.
  std::function<void()> after_listing;

  /// New empty state, status channel and rescan request around the given services.
  static WatchDeps make(std::shared_ptr<WatchSink> hub, std::shared_ptr<const FileSystemView> fs,
                        std::shared_ptr<const Clock> clock, std::shared_ptr<NotifyBackend> notifier,
                        boost::asio::any_io_executor blocking);
};

/// Measures settling files: one SettleChecked per candidate at most, in candidate order.
/// Blocking.
std::vector<library::Observation> settle_inputs(const FileSystemView& fs,
                                                const std::vector<SettleCandidate>& candidates);

/// One run of the folder watch: lists every root at start and every `poll_every`, every file
/// again every `full_rescan_every` and on a rescan request or a Rescan hint, follows change
/// hints in Auto mode (debounced), and retries unreachable roots every `retry_every`. Runs on
/// a strand of the awaiting executor until `stop` is set; finishes the step it is in first
/// (a listing is stopped between folders and then dropped). The clock's monotonic time must
/// follow real time: the waits are real.
boost::asio::awaitable<Result<void>> run_watch_pipeline(WatchConfig config, WatchDeps deps,
                                                        StopSignal stop);

/// Every `period`, measures the files the library still keeps settling and applies the
/// results, until `stop` is set.
boost::asio::awaitable<void> run_settle_loop(std::chrono::milliseconds period, WatchDeps deps,
                                             StopSignal stop);

namespace detail {

/// A periodic tick on monotonic milliseconds: first one period after `start`; a tick missed
/// while busy comes at the next look, and the next one a full period after that.
class Periodic {
 public:
  Periodic(std::int64_t start_ms, std::chrono::milliseconds period);
  /// Whether a tick is due at `now_ms` (and takes it).
  bool take(std::int64_t now_ms);
  std::int64_t next_ms() const noexcept { return next_; }

 private:
  std::int64_t period_;
  std::int64_t next_;
};

}  // namespace detail
}  // namespace keel::core::watch
