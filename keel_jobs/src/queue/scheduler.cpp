/*
 * Holds the waiting and running jobs and decides which one starts next. A request enters through
 * push(), waits in slot order (priority first, then sequence number, lower values first), moves to
 * the running table in next() and leaves it in finished(), which also records a failure. The
 * waiting jobs are kept by slot, by key and by kind, and these views have to change together,
 * which is the work of insert() and remove(). Requests replaced or cancelled while waiting collect
 * until take_superseded() fetches them. Nothing here takes a lock, so callers must not overlap
 * their calls.
 */
#include "keel/jobs/queue/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace keel::jobs {
namespace {

std::size_t index_of(JobKind kind) { return static_cast<std::size_t>(kind); }

// Size and modification time together stand for the version of a file; a difference in either one
// makes it a changed file.
bool same_stamp(const JobRequest& a, std::uint64_t size, std::int64_t mtime_ms) {
  return a.size == size && a.mtime_ms == mtime_ms;
}

JobView view_of(const JobRequest& r, JobViewState state) {
  return JobView{r.part_id, r.item_id, r.kind(), r.file_name, state, r.priority, 0.0F, {}, {}};
}

}  // namespace

std::uint64_t QueueLimits::of(JobKind kind) const noexcept {
  switch (kind) {
    case JobKind::Plan:
      return plan;
    case JobKind::Probe:
      return probe;
    case JobKind::Detect:
      return detect;
    case JobKind::Thumb:
      return thumb;
    case JobKind::Audio:
      return audio;
  }
  // A value outside the enumerators gets a limit of 0, so next() would not start such a job.
  return 0;
}

Scheduler::Scheduler(const QueueLimits& limits) { set_limits(limits); }

// Jobs already running are not touched. With three probes running and a new probe limit of 1,
// next() starts another probe once all three have finished.
void Scheduler::set_limits(const QueueLimits& limits) {
  for (std::size_t k = 0; k < kJobKindCount; ++k) {
    kind_limits_[k] = limits.of(static_cast<JobKind>(k));
  }
  total_limit_ = limits.total;
}

std::size_t Scheduler::running_total() const noexcept {
  std::uint64_t sum = 0;
  for (auto c : running_count_) sum += c;
  return static_cast<std::size_t>(sum);
}

const JobRequest* Scheduler::queued_request(const JobKey& key) const {
  auto it = queued_index_.find(key);
  return it == queued_index_.end() ? nullptr : &queued_.at(it->second);
}

// The key must not be queued already: a second insert would point the index at the new slot and
// leave the old request behind in queued_.
void Scheduler::insert(Slot slot, JobRequest request) {
  const JobKey key = request.key();
  by_kind_[index_of(key.kind)].insert(slot);
  queued_index_[key] = slot;
  queued_.emplace(slot, std::move(request));
}

// The slot is passed by value because callers read it from the index entry that is erased here.
// References into the queue containers must not be used after this call.
JobRequest Scheduler::remove(const JobKey& key, Slot slot) {
  auto it = queued_.find(slot);
  // Both maps always hold the same keys; anything else is a bug that would corrupt the queue.
  if (it == queued_.end()) throw std::logic_error("job queue index out of step");
  JobRequest request = std::move(it->second);
  queued_.erase(it);
  by_kind_[index_of(key.kind)].erase(slot);
  queued_index_.erase(key);
  release_if_empty();
  return request;
}

void Scheduler::release_if_empty() {
  if (!queued_.empty()) return;
  // An emptied hash map keeps its bucket array: swap in fresh containers first.
  {
    Queued queued(&pool_);
    QueuedIndex index(&pool_);
    queued_.swap(queued);
    queued_index_.swap(index);
    for (auto& kind : by_kind_) {
      KindSlots slots(&pool_);
      kind.swap(slots);
    }
  }
  // Releasing the pool frees its blocks no matter who still points into them, so the old
  // containers have to be gone by the end of the scope above.
  pool_.release();
}

void Scheduler::drop_failures(const JobKey& key) {
  std::erase_if(failures_,
                [&](const JobView& v) { return v.kind == key.kind && v.part_id == key.part_id; });
}

EnqueueResult Scheduler::push(JobRequest request) {
  const JobKey key = request.key();
  if (auto it = queued_index_.find(key); it != queued_index_.end()) {
    const Slot slot = it->second;
    const JobRequest& queued = queued_.at(slot);
    if (same_stamp(queued, request.size, request.mtime_ms)) {
      // A lower number is more urgent, and a repeated request can only raise the urgency: queued
      // at 2, a repeat at 1 moves it to 1, a repeat at 3 changes nothing.
      if (request.priority < queued.priority) reprioritize(key, request.priority);
      return EnqueueResult::AlreadyQueued;
    }
    // An older modification time describes an outdated state of the file. An equal time with a
    // different size passes this check and replaces the entry.
    if (request.mtime_ms < queued.mtime_ms) return EnqueueResult::AlreadyQueued;
    // A changed file: the new request takes the old one's place in the queue.
    const std::uint8_t priority = std::min(request.priority, queued.priority);
    // The priority had to be read before this line, since "queued" refers to the entry that
    // remove() destroys.
    superseded_.push_back(remove(key, slot));
    request.priority = priority;
    // Keeping the sequence number keeps the age of the entry: slot (2, 7) replaced by a request of
    // priority 1 becomes (1, 7).
    insert(Slot{priority, slot.second}, std::move(request));
    return EnqueueResult::Queued;
  }
  // A newer version of the file may be queued while the older one is still running; next() holds
  // it back until that job has finished.
  if (auto it = running_.find(key); it != running_.end()) {
    const JobRequest& running = it->second.request;
    if (request.mtime_ms < running.mtime_ms ||
        same_stamp(running, request.size, request.mtime_ms)) {
      return EnqueueResult::AlreadyRunning;
    }
  }
  drop_failures(key);
  const Slot slot{request.priority, next_seq_++};
  insert(slot, std::move(request));
  return EnqueueResult::Queued;
}

std::optional<JobRequest> Scheduler::next(bool paused, bool streaming, std::uint64_t now_ms) {
  if (paused || running_total() >= total_limit_) return std::nullopt;
  // The first eligible entry of each kind; the earliest of those is the first entry that a walk
  // over the whole queue would not skip.
  std::optional<Slot> best;
  for (std::size_t k = 0; k < kJobKindCount; ++k) {
    if (streaming && static_cast<JobKind>(k) == JobKind::Audio) continue;
    if (running_count_[k] >= kind_limits_[k]) continue;
    for (const Slot& slot : by_kind_[k]) {
      // Slots ascend within a kind, so once one lies behind the best found so far, the rest of
      // this kind cannot win either.
      if (best && *best < slot) break;
      // Skips at most the kind's running keys, so this stays short.
      if (running_.contains(queued_.at(slot).key())) continue;
      best = slot;
      break;
    }
  }
  if (!best) return std::nullopt;
  const JobKey key = queued_.at(*best).key();
  JobRequest request = remove(key, *best);
  ++running_count_[index_of(key.kind)];
  running_.insert_or_assign(key, RunningJob{request, now_ms, 0.0F});
  return request;
}

Scheduler::CancelResult Scheduler::cancel(const JobKey& key, std::uint64_t size,
                                          std::int64_t mtime_ms) {
  // A stamp that does not match the queued entry may still match the running job, because both can
  // exist for one key. A running job stays in the table until finished() is called.
  if (auto it = queued_index_.find(key); it != queued_index_.end()) {
    if (same_stamp(queued_.at(it->second), size, mtime_ms)) {
      superseded_.push_back(remove(key, it->second));
      return CancelResult::RemovedFromQueue;
    }
  }
  if (auto it = running_.find(key); it != running_.end()) {
    if (same_stamp(it->second.request, size, mtime_ms)) return CancelResult::Running;
  }
  return CancelResult::NotFound;
}

void Scheduler::reprioritize(const JobKey& key, std::uint8_t priority) {
  auto it = queued_index_.find(key);
  if (it == queued_index_.end() || it->second.first == priority) return;
  const Slot old = it->second;
  JobRequest request = remove(key, old);
  request.priority = priority;
  insert(Slot{priority, old.second}, std::move(request));
}

void Scheduler::finished(const JobKey& key, const std::optional<std::string>& failure) {
  auto it = running_.find(key);
  // An unknown key is ignored, so a second call for the same job changes nothing.
  if (it == running_.end()) return;
  RunningJob job = std::move(it->second);
  running_.erase(it);
  auto& count = running_count_[index_of(key.kind)];
  if (count > 0) --count;
  if (!failure) return;
  // Dropping the older entry first leaves one failure for each part and kind, with the newest at
  // the front.
  drop_failures(key);
  JobView view = view_of(job.request, JobViewState::Failed);
  view.started_ms = job.started_ms;
  view.error = *failure;
  failures_.push_front(std::move(view));
  while (failures_.size() > kMaxFailures) failures_.pop_back();
}

// Progress does not move backwards: after 0.4, a report of 0.3 leaves 0.4. NaN is dropped before
// the comparison.
void Scheduler::set_progress(const JobKey& key, float fraction) {
  auto it = running_.find(key);
  if (it == running_.end() || std::isnan(fraction)) return;
  it->second.progress = std::max(it->second.progress, fraction);
}

// Running jobs stay as they are, and the drained requests go straight to the caller instead of
// into superseded_.
std::vector<JobRequest> Scheduler::drain_queued() {
  std::vector<JobRequest> out;
  out.reserve(queued_.size());
  for (auto& [slot, request] : queued_) out.push_back(std::move(request));
  queued_.clear();
  queued_index_.clear();
  for (auto& s : by_kind_) s.clear();
  release_if_empty();
  return out;
}

std::vector<JobRequest> Scheduler::take_superseded() { return std::exchange(superseded_, {}); }

JobsSnapshot Scheduler::snapshot(bool paused) const {
  JobsSnapshot snap;
  snap.running.reserve(running_.size());
  for (const auto& [key, job] : running_) {
    JobView view = view_of(job.request, JobViewState::Running);
    view.progress = job.progress;
    view.started_ms = job.started_ms;
    snap.running.push_back(std::move(view));
  }
  // Start time decides the order; kind and part id settle ties, so that jobs started in the same
  // millisecond keep a fixed order between snapshots.
  std::sort(snap.running.begin(), snap.running.end(), [](const JobView& a, const JobView& b) {
    if (a.started_ms != b.started_ms) return a.started_ms < b.started_ms;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.part_id < b.part_id;
  });
  for (const auto& [slot, request] : queued_) {
    // The list is cut at kSnapshotQueued entries, while queued_total below still counts the whole
    // queue.
    if (snap.queued.size() == kSnapshotQueued) break;
    snap.queued.push_back(view_of(request, JobViewState::Queued));
  }
  snap.failures.assign(failures_.begin(), failures_.end());
  snap.queued_total = static_cast<std::uint32_t>(
      std::min<std::size_t>(queued_.size(), std::numeric_limits<std::uint32_t>::max()));
  snap.paused = paused;
  return snap;
}

}  // namespace keel::jobs
