#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/core/controller/settings_target.hpp"
#include "keel/core/error.hpp"
#include "keel/core/events/event_sink.hpp"
#include "keel/core/library/hub.hpp"
#include "keel/core/library/observation.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/jobs/jobs/context.hpp"
#include "keel/jobs/queue/job_queue.hpp"
#include "keel/jobs/tools/tool_locator.hpp"

namespace keel::jobs {

/// What the job system needs of the library: taking observations, and the job queue.
class LibraryTarget {
 public:
  virtual ~LibraryTarget() = default;
  virtual core::Result<void> apply(core::library::Observation observation) = 0;
  virtual void attach_jobs(const std::shared_ptr<core::library::JobControl>& jobs) = 0;
  /// Every cache file the library records (thumbnails and converted sound), in any order.
  virtual std::vector<std::filesystem::path> cache_files() const { return {}; }
};

/// The library hub as `LibraryTarget`: what `LibraryHub::apply` returns besides its error is
/// dropped (the hub hands out the resulting requests itself).
class HubTarget final : public LibraryTarget {
 public:
  explicit HubTarget(std::shared_ptr<core::library::LibraryHub> hub) : hub_(std::move(hub)) {}
  core::Result<void> apply(core::library::Observation observation) override;
  void attach_jobs(const std::shared_ptr<core::library::JobControl>& jobs) override {
    hub_->attach_jobs(jobs);
  }
  /// Read from the current snapshot.
  std::vector<std::filesystem::path> cache_files() const override;

 private:
  std::shared_ptr<core::library::LibraryHub> hub_;
};

/// The label of a job kind in notices: "Checking", "Probing", "Detecting VR layout",
/// "Thumbnail", "Converting sound".
std::string_view job_kind_label(JobKind kind) noexcept;

/// The queue's result sink in the running system: job events on the event bus, every result
/// to the library. Holds no lock.
class HubResults final : public JobResultSink {
 public:
  HubResults(std::shared_ptr<LibraryTarget> library, std::shared_ptr<core::EventSink> events)
      : library_(std::move(library)), events_(std::move(events)) {}
  void started(const JobRequest& request) override;
  void progress(const JobRequest& request, float fraction) override;
  void finished(const JobRequest& request, const JobOutcome& outcome) override;

 private:
  void send(const JobRequest& request, core::JobEventState state, float progress);
  std::shared_ptr<LibraryTarget> library_;
  std::shared_ptr<core::EventSink> events_;
};

struct JobSystemDeps {
  std::shared_ptr<LibraryTarget> library;
  std::shared_ptr<const core::FileSystemView> fs;
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<core::EventSink> events;
  std::shared_ptr<const LimitedFfprobeRunner> ffprobe;
  std::shared_ptr<const FfmpegRunner> ffmpeg;
  std::shared_ptr<core::mp4::PlanCache> plan_cache;
  std::shared_ptr<cache::CacheManager> cache;
  std::shared_ptr<const StreamingGate> gate;
};

/// The queue limits of the settings: plan 4, probe `max_probe`, detect 1, thumb `max_thumb`,
/// audio 1, total 6.
QueueLimits limits_of(const core::Settings& settings);

/// The five executors over the shared context: plan, probe, detect, thumb, audio.
std::vector<std::shared_ptr<JobExecutor>> build_executors(const ExecutorContext& context);

/// The job machinery wired to the library, and the settings target "jobs".
class JobSystem final : public core::SettingsTarget {
 public:
  /// Rescans the cache (a failure is reported and start goes on), installs the eviction
  /// callback, builds the executors and the queue, starts its dispatcher on `runtime`, attaches
  /// the queue to the library, and then tells the library of every cache file it records that
  /// the cache no longer has, so that it makes them again. Blocking (the rescan): call it off the
  /// I/O threads.
  static std::shared_ptr<JobSystem> start(
      JobSystemDeps deps, const core::Settings& settings, boost::asio::any_io_executor runtime,
      boost::asio::any_io_executor blocking,
      tools::LocatorEnv env = tools::LocatorEnv::from_process());
  ~JobSystem() override;

  std::string_view name() const noexcept override { return "jobs"; }
  /// New limits for the next job start; changed tool paths look ffmpeg and ffprobe up again
  /// and swap the runners of every executor. Always succeeds.
  boost::asio::awaitable<core::Result<void>> apply(const core::Settings& old_settings,
                                                   const core::Settings& new_settings) override;

  const std::shared_ptr<JobQueue>& queue() const noexcept { return queue_; }
  const std::shared_ptr<SwitchFfmpeg>& ffmpeg() const noexcept { return ffmpeg_; }
  const std::shared_ptr<SwitchFfprobe>& ffprobe() const noexcept { return ffprobe_; }
  /// Tool lookups run since start (for tests and the log).
  std::size_t lookups() const noexcept { return lookups_.load(); }

  JobSystem(tools::LocatorEnv env, std::shared_ptr<SwitchFfmpeg> ffmpeg,
            std::shared_ptr<SwitchFfprobe> ffprobe, std::shared_ptr<JobQueue> queue,
            core::ToolSettings tools, boost::asio::any_io_executor blocking);

 private:
  tools::LocatorEnv env_;
  std::shared_ptr<SwitchFfmpeg> ffmpeg_;
  std::shared_ptr<SwitchFfprobe> ffprobe_;
  std::mutex tools_mutex_;
  std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>> tool_paths_;
  std::shared_ptr<JobQueue> queue_;
  boost::asio::any_io_executor blocking_;
  std::atomic<std::size_t> lookups_{0};
};

}  // namespace keel::jobs
