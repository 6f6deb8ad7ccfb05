#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keel/core/library/job_control.hpp"
#include "keel/core/library/job_request.hpp"

namespace keel::jobs {

using core::library::EnqueueResult;
using core::library::JobKey;
using core::library::JobKeyHash;
using core::library::JobKind;
using core::library::JobRequest;
using core::library::JobsSnapshot;
using core::library::JobView;
using core::library::JobViewState;
using core::library::kJobKindCount;

/// Concurrency limits. A limit of 0 means that kind never starts.
struct QueueLimits {
  std::uint64_t plan = 4;
  std::uint64_t probe = 2;
  std::uint64_t detect = 1;
  std::uint64_t thumb = 2;
  std::uint64_t audio = 1;
  std::uint64_t total = 6;
  /// Read by the dispatcher: sound conversion waits while a client streams.
  bool pause_while_streaming = true;

  std::uint64_t of(JobKind kind) const noexcept;
  friend bool operator==(const QueueLimits&, const QueueLimits&) = default;
};

/// A job handed out by `Scheduler::next` and not yet finished.
struct RunningJob {
  JobRequest request;
  std::uint64_t started_ms = 0;
  float progress = 0.0F;
};

/// Queued and running jobs and the choice of the next one to start. A plain data structure:
/// no threads, no locks; the job queue uses it under its own lock.
///
/// Jobs are identified by their key (part and kind); each request carries its file's stamp
/// (size and modification time), so that a request for a changed file replaces the queued one
/// and an old request never replaces a newer one. Every operation but `snapshot` and
/// `drain_queued` takes logarithmic time in the number of queued jobs: the queue is indexed per
/// kind, so `next` looks at no more than the head of each kind (plus its running keys).
class Scheduler {
 public:
  /// What `cancel` found.
  enum class CancelResult : std::uint8_t { RemovedFromQueue, Running, NotFound };

  /// Most recent failures kept.
  static constexpr std::size_t kMaxFailures = 20;
  /// Queued jobs listed by a snapshot.
  static constexpr std::size_t kSnapshotQueued = 50;

  explicit Scheduler(const QueueLimits& limits = {});
  // The queue's containers allocate from the scheduler's own pool.
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  EnqueueResult push(JobRequest request);
  /// The next job to start, already entered as running, or nothing.
  std::optional<JobRequest> next(bool paused, bool streaming, std::uint64_t now_ms);
  CancelResult cancel(const JobKey& key, std::uint64_t size, std::int64_t mtime_ms);
  void reprioritize(const JobKey& key, std::uint8_t priority);
  /// A running job has ended; `failure` holds the reason when it failed.
  void finished(const JobKey& key, const std::optional<std::string>& failure);
  void set_progress(const JobKey& key, float fraction);
  /// Removes every queued job and returns them in queue order.
  std::vector<JobRequest> drain_queued();
  /// Replaced and cancelled queued requests still to be reported as cancelled, in order.
  std::vector<JobRequest> take_superseded();
  /// Replaces the six limits; running jobs are left alone.
  void set_limits(const QueueLimits& limits);
  JobsSnapshot snapshot(bool paused) const;

  std::size_t queued_count() const noexcept { return queued_.size(); }
  std::size_t running_total() const noexcept;
  std::uint64_t running_count(JobKind kind) const noexcept {
    return running_count_[static_cast<std::size_t>(kind)];
  }
  bool is_queued(const JobKey& key) const { return queued_index_.contains(key); }
  bool is_running(const JobKey& key) const { return running_.contains(key); }
  /// The queued request of `key`, if any.
  const JobRequest* queued_request(const JobKey& key) const;

 private:
  using Slot = std::pair<std::uint8_t, std::uint64_t>;  // (priority, sequence number)

  using Queued = std::pmr::map<Slot, JobRequest>;
  using QueuedIndex = std::pmr::unordered_map<JobKey, Slot, JobKeyHash>;
  using KindSlots = std::pmr::set<Slot>;

  void insert(Slot slot, JobRequest request);
  JobRequest remove(const JobKey& key, Slot slot);
  void drop_failures(const JobKey& key);
  // Once nothing is queued, hands the pool's memory back.
  void release_if_empty();

  // The queue's nodes, three per request, come from this pool rather than the shared heap. A
  // first start queues every title's jobs at once and then works them off over minutes: nodes
  // scattered among the catalogue's records would leave a hole each behind. The pool is
  // released whole once the queue is empty.
  std::pmr::unsynchronized_pool_resource pool_;
  Queued queued_{&pool_};
  QueuedIndex queued_index_{&pool_};
  // The queued slots of each kind, so a kind at its limit is passed over in one step.
  static_assert(kJobKindCount == 5, "one set of slots per kind");
  std::array<KindSlots, kJobKindCount> by_kind_{KindSlots(&pool_), KindSlots(&pool_),
                                                KindSlots(&pool_), KindSlots(&pool_),
                                                KindSlots(&pool_)};
  std::unordered_map<JobKey, RunningJob, JobKeyHash> running_;
  std::array<std::uint64_t, kJobKindCount> running_count_{};
  std::array<std::uint64_t, kJobKindCount> kind_limits_{};
  std::uint64_t total_limit_ = 0;
  std::uint64_t next_seq_ = 0;
  std::deque<JobView> failures_;
  std::vector<JobRequest> superseded_;
};

}  // namespace keel::jobs
