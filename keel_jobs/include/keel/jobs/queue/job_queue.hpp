#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/library/job_control.hpp"
#include "keel/core/library/job_outcome.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/jobs/queue/scheduler.hpp"

namespace keel::jobs {

using core::library::JobOutcome;

/// The stop of one job: an awaitable signal for asynchronous steps and a token for blocking
/// ones (tool runs on the blocking pool). Copies share one state; setting it is one-way and
/// safe from any thread.
class JobStop {
 public:
  void stop() const noexcept {
    signal_.stop();
    source_.request_stop();
  }
  bool stopped() const noexcept { return signal_.is_stopped(); }
  const core::StopSignal& signal() const noexcept { return signal_; }
  std::stop_token token() const noexcept { return source_.get_token(); }

 private:
  core::StopSignal signal_;
  std::stop_source source_;
};

/// Where a job's start, progress and end go. Called with no queue lock held, from any thread.
class JobResultSink {
 public:
  virtual ~JobResultSink() = default;
  virtual void started(const JobRequest& request) = 0;
  virtual void progress(const JobRequest& request, float fraction) = 0;
  /// Exactly once for every job that started, and once (cancelled) for every queued request
  /// that was replaced or cancelled.
  virtual void finished(const JobRequest& request, const JobOutcome& outcome) = 0;
};

/// Whether a client streams media right now; asked at most once per dispatch pass.
class StreamingGate {
 public:
  virtual ~StreamingGate() = default;
  virtual bool streaming() const = 0;
};

/// Passes a job's progress on in whole percents, at most one report per 500 ms between the
/// first and 100 % (which always passes at once). `report` is safe from any thread, also from
/// blocking threads, and cheap enough to call for every progress line of a tool.
class ProgressReporter {
 public:
  static constexpr std::uint64_t kIntervalMs = 500;

  /// Without a clock there is no pacing.
  ProgressReporter(JobRequest request, std::shared_ptr<JobResultSink> tap,
                   std::shared_ptr<const core::Clock> clock);

  void report(float fraction);
  const JobRequest& request() const noexcept { return request_; }

 private:
  JobRequest request_;
  std::shared_ptr<JobResultSink> tap_;
  std::shared_ptr<const core::Clock> clock_;
  std::mutex mutex_;
  std::optional<std::int64_t> last_sent_ms_;
  std::uint32_t last_percent_ = 0;
};

/// The work of one kind of job.
class JobExecutor {
 public:
  virtual ~JobExecutor() = default;
  virtual JobKind kind() const = 0;
  /// Runs the job. The request, reporter and stop live until the returned awaitable has
  /// finished, even when the queue has stopped waiting for it. Once `stop` is set the executor
  /// must end promptly with cancelled. An exception it throws fails the job.
  virtual boost::asio::awaitable<JobOutcome> execute(const JobRequest& request,
                                                     ProgressReporter& progress,
                                                     const JobStop& stop) = 0;
};

/// Failure reasons of the queue itself.
inline constexpr std::string_view kNoWorkerReason = "no worker for this kind of job";
inline constexpr std::string_view kExecutorPanicReason =
    "internal error while processing this file";

/// The text of an exception that escaped an executor: what() of a std::exception, a thrown
/// text itself, else "no message".
std::string panic_text(const std::exception_ptr& error);

/// Runs the jobs the scheduler hands out, each as a task of its own, and implements
/// `JobControl`. Every `JobControl` operation takes the scheduler lock briefly and never waits.
/// Locks: the scheduler lock before the handles lock; the limits lock alone; none is held
/// across a wait or a sink call.
class JobQueue final : public core::library::JobControl,
                       public std::enable_shared_from_this<JobQueue> {
 public:
  /// A later executor of the same kind replaces an earlier one. Tasks (the dispatcher, jobs)
  /// run on `executor`; the queue starts none until `start_dispatcher`.
  static std::shared_ptr<JobQueue> create(QueueLimits limits,
                                          std::vector<std::shared_ptr<JobExecutor>> executors,
                                          std::shared_ptr<JobResultSink> sink,
                                          std::shared_ptr<const StreamingGate> gate,
                                          std::shared_ptr<const core::Clock> clock,
                                          boost::asio::any_io_executor executor);
  ~JobQueue() override;

  /// Drops the request and answers `Closed` once the queue is closed.
  EnqueueResult enqueue(JobRequest request) override;
  void reprioritize(const JobKey& key, std::uint8_t priority) override;
  void cancel(const JobKey& key, std::uint64_t size, std::int64_t mtime_ms) override;
  void set_paused(bool paused) override;
  JobsSnapshot snapshot() const override;

  /// New limits from the next start on; running jobs go on even above them.
  void reconfigure(const QueueLimits& limits);
  /// One dispatch pass: reports superseded requests as cancelled, then starts jobs until the
  /// scheduler hands out no more.
  void dispatch();
  /// Spawns the dispatcher task: a pass on every wake-up and at least once a second, until
  /// the queue is closed.
  void start_dispatcher();
  /// Refuses new requests, drops the queued ones without a report and tells running jobs to
  /// stop. Synchronous; there is no way back.
  void close();
  bool closed() const noexcept { return stop_.is_stopped(); }
  /// Closes, waits three quarters of `grace` for the jobs, abandons the executors still
  /// running (their jobs end cancelled) and waits the rest of `grace`; logs a warning when
  /// jobs are still active then.
  boost::asio::awaitable<void> shutdown(std::chrono::nanoseconds grace);
  /// Returns when no job is active.
  boost::asio::awaitable<void> join_workers();
  /// Jobs started and not yet completed.
  std::size_t active() const noexcept { return active_.load(); }

  /// The progress hand-over of a job (the reporter's tap): records progress, then forwards.
  void tap_progress(const JobRequest& request, float fraction);
  void forward_started(const JobRequest& request);
  void forward_finished(const JobRequest& request, const JobOutcome& outcome);

  struct ExecSlot;

 private:
  struct Handle {
    JobStop stop;
    std::shared_ptr<ExecSlot> exec;
  };

  JobQueue(QueueLimits limits, std::vector<std::shared_ptr<JobExecutor>> executors,
           std::shared_ptr<JobResultSink> sink, std::shared_ptr<const StreamingGate> gate,
           std::shared_ptr<const core::Clock> clock, boost::asio::any_io_executor executor);

  void wake();
  void notify_idle();
  void complete(const JobRequest& request, JobOutcome outcome);
  std::uint64_t wall_ms() const;
  static boost::asio::awaitable<void> dispatcher_loop(std::shared_ptr<JobQueue> self);
  static boost::asio::awaitable<void> run_job(std::shared_ptr<JobQueue> self, JobRequest request,
                                              JobStop stop);
  static boost::asio::awaitable<bool> wait_idle_until(std::shared_ptr<JobQueue> self,
                                                      std::chrono::steady_clock::time_point end);

  std::unordered_map<std::uint8_t, std::shared_ptr<JobExecutor>> executors_;
  std::shared_ptr<JobResultSink> sink_;
  std::shared_ptr<const StreamingGate> gate_;
  std::shared_ptr<const core::Clock> clock_;
  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;

  core::StopSignal stop_;
  mutable std::mutex scheduler_mutex_;
  Scheduler scheduler_;
  std::mutex handles_mutex_;
  std::unordered_map<JobKey, Handle, JobKeyHash> handles_;
  mutable std::mutex limits_mutex_;
  QueueLimits limits_;
  std::atomic<bool> paused_{false};
  std::atomic<std::size_t> active_{0};

  // Dispatcher wake-up: one stored permit; the timer is the dispatcher's wait and lives on the
  // strand, like the idle waiters' timers.
  std::atomic<bool> wake_pending_{false};
  boost::asio::steady_timer wake_timer_;
  std::vector<boost::asio::steady_timer*> idle_waiters_;
};

}  // namespace keel::jobs
