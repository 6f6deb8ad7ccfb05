#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/library/job_request.hpp"

namespace keel::core::library {

/// What `JobControl::enqueue` did with a request. `Closed`: the queue was closed (shutting
/// down) and dropped the request.
enum class EnqueueResult : std::uint8_t {
  Queued = 0,
  AlreadyQueued = 1,
  AlreadyRunning = 2,
  Closed = 3
};

enum class JobViewState : std::uint8_t { Queued = 0, Running = 1, Failed = 2 };

/// One line of the jobs list.
struct JobView {
  dto::PartId part_id;
  dto::ItemId item_id;
  JobKind kind;
  std::string file_name;
  JobViewState state;
  std::uint8_t priority = 0;
  /// Running jobs: the highest progress reported (0 to 1); others 0.
  float progress = 0.0F;
  /// Running and failed jobs: when the job started (wall-clock ms).
  std::optional<std::uint64_t> started_ms;
  /// Failed jobs: the reason text.
  std::optional<std::string> error;

  friend bool operator==(const JobView&, const JobView&) = default;
};

/// The queue's state as the window shows it.
struct JobsSnapshot {
  std::vector<JobView> running;
  /// At most the first 50 queued jobs, in queue order.
  std::vector<JobView> queued;
  /// The most recent failures, newest first (at most 20).
  std::vector<JobView> failures;
  /// Queued jobs in all; 4294967295 when there are more.
  std::uint32_t queued_total = 0;
  bool paused = false;

  friend bool operator==(const JobsSnapshot&, const JobsSnapshot&) = default;
};

/// The job queue as the rest of the program sees it; implemented by keel_jobs. Every operation
/// is synchronous, safe from any thread, takes the queue's lock for a short time and never
/// waits for a job, so callers may call it from any task. Operations never fail.
class JobControl {
 public:
  virtual ~JobControl() = default;

  /// Queues `request` (merged with a queued request of the same key, or dropped when the
  /// running one already has its stamp). A closed queue drops it and answers Closed.
  virtual EnqueueResult enqueue(JobRequest request) = 0;
  /// Gives a queued job another priority; keys that are not queued are ignored.
  virtual void reprioritize(const JobKey& key, std::uint8_t priority) = 0;
  /// Withdraws the queued or running job of `key` when its stamp is (`size`, `mtime_ms`); a
  /// job of another stamp is left alone.
  virtual void cancel(const JobKey& key, std::uint64_t size, std::int64_t mtime_ms) = 0;
  /// Pausing stops new jobs from starting; running jobs go on.
  virtual void set_paused(bool paused) = 0;
  virtual JobsSnapshot snapshot() const = 0;
};

}  // namespace keel::core::library
