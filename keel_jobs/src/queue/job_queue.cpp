/*
 * Queues background jobs, starts them as the scheduler allows and reports their results to a sink.
 * enqueue and the other control calls change the scheduler under scheduler_mutex_ and then wake a
 * dispatcher loop on a strand. Its dispatch step takes jobs from the scheduler and spawns run_job
 * for each; run_job runs the executor for the job's kind, waits on an ExecSlot and ends in
 * complete, which frees the job's place and wakes the dispatcher again. The active_ count, raised
 * in dispatch and lowered in complete, is what shutdown and join_workers wait on. Nothing is
 * dispatched until start_dispatcher has been called.
 */
#include "keel/jobs/queue/job_queue.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <utility>

#include "keel/core/log.hpp"

namespace asio = boost::asio;

namespace keel::jobs {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Upper bound on how late the loop notices a change that sends no wake-up while jobs are queued:
// if streaming ends just after a pass, the next pass comes about one second later.
constexpr auto kDispatchTick = std::chrono::seconds(1);

JobOutcome failed(std::string_view reason) {
  return JobOutcome{JobOutcome::Failed{std::string(reason)}};
}

JobOutcome cancelled() { return JobOutcome{JobOutcome::Cancelled{}}; }

// The reporter's tap: keeps the queue alive for as long as a job can report.
class ProgressTap final : public JobResultSink {
 public:
  explicit ProgressTap(std::shared_ptr<JobQueue> queue) : queue_(std::move(queue)) {}
  // run_job sends started and finished to the sink itself; progress takes the longer way through
  // tap_progress because the scheduler must learn of it too.
  void started(const JobRequest& request) override { queue_->forward_started(request); }
  void progress(const JobRequest& request, float fraction) override {
    queue_->tap_progress(request, fraction);
  }
  void finished(const JobRequest& request, const JobOutcome& outcome) override {
    queue_->forward_finished(request, outcome);
  }

 private:
  std::shared_ptr<JobQueue> queue_;
};

// What an executor borrows for its run; shared with the executor task so that it outlives a
// job that was abandoned at shutdown.
struct ExecutorRun {
  // Members are initialised in declaration order, so request copies r before reporter moves from
  // it. Declaring reporter first would leave request with a moved-from value.
  ExecutorRun(JobRequest r, std::shared_ptr<JobResultSink> tap,
              std::shared_ptr<const core::Clock> clock, JobStop s)
      : request(r), reporter(std::move(r), std::move(tap), std::move(clock)), stop(std::move(s)) {}
  JobRequest request;
  ProgressReporter reporter;
  JobStop stop;
};

// Both pointers are taken by value and so live in the coroutine frame. The references handed to
// execute stay valid until it returns, even if run_job has long gone on without it.
asio::awaitable<JobOutcome> run_executor(std::shared_ptr<JobExecutor> executor,
                                         std::shared_ptr<ExecutorRun> run) {
  co_return co_await executor->execute(run->request, run->reporter, run->stop);
}

}  // namespace

// The end of an executor task, or its abandonment; whichever comes first counts.
struct JobQueue::ExecSlot {
  std::mutex mutex;
  bool settled = false;
  bool aborted = false;
  std::exception_ptr error;
  JobOutcome outcome;
  core::StopSignal done;

  // Results are written before done is signalled, since run_job reads them as soon as it wakes. A
  // call after abort returns early, so a late executor cannot touch a slot that has already been
  // read.
  void settle(std::exception_ptr e, JobOutcome o) {
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      settled = true;
      error = std::move(e);
      outcome = std::move(o);
    }
    done.stop();
  }
  // Lets run_job go on with a cancelled outcome while the executor task itself may still be
  // running; nothing here stops that task.
  void abort() {
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      settled = aborted = true;
    }
    done.stop();
  }
};

// An exception_ptr can only be examined by rethrowing it. Types other than the three caught here,
// and a null pointer, give "no message".
std::string panic_text(const std::exception_ptr& error) {
  if (!error) return "no message";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
  }
  return "no message";
}

ProgressReporter::ProgressReporter(JobRequest request, std::shared_ptr<JobResultSink> tap,
                                   std::shared_ptr<const core::Clock> clock)
    : request_(std::move(request)), tap_(std::move(tap)), clock_(std::move(clock)) {}

// Passes on only rising whole percents, and with a clock no more often than kIntervalMs allows,
// except that 100 goes out at once. For example 0.426 becomes 42 and is sent as 0.42; a later
// 0.429 is also 42 and is dropped.
void ProgressReporter::report(float fraction) {
  // clamp lets NaN through, and converting NaN to an integer is undefined behaviour.
  if (std::isnan(fraction)) return;
  std::uint32_t percent = 0;
  {
    std::lock_guard lock(mutex_);
    percent = static_cast<std::uint32_t>(std::clamp(fraction, 0.0F, 1.0F) * 100.0F);
    if (percent <= last_percent_) return;
    if (clock_) {
      const std::int64_t now = clock_->monotonic_ms();
      // A report dropped here leaves last_percent_ unchanged, so the same percent can still be
      // sent once the interval has passed. A clock that steps back counts as zero elapsed time.
      if (last_sent_ms_ && percent < 100 &&
          static_cast<std::uint64_t>(std::max<std::int64_t>(now - *last_sent_ms_, 0)) <
              kIntervalMs) {
        return;
      }
      last_sent_ms_ = now;
    }
    last_percent_ = percent;
  }
  // Called after the mutex is released, because the tap goes on into the scheduler lock and the
  // sink.
  tap_->progress(request_, static_cast<float>(percent) / 100.0F);
}

// The queue must be owned by a shared_ptr: wake and notify_idle use weak_from_this, and the
// coroutines are started with shared_from_this.
std::shared_ptr<JobQueue> JobQueue::create(QueueLimits limits,
                                           std::vector<std::shared_ptr<JobExecutor>> executors,
                                           std::shared_ptr<JobResultSink> sink,
                                           std::shared_ptr<const StreamingGate> gate,
                                           std::shared_ptr<const core::Clock> clock,
                                           asio::any_io_executor executor) {
  return std::shared_ptr<JobQueue>(new JobQueue(limits, std::move(executors), std::move(sink),
                                                std::move(gate), std::move(clock),
                                                std::move(executor)));
}

JobQueue::JobQueue(QueueLimits limits, std::vector<std::shared_ptr<JobExecutor>> executors,
                   std::shared_ptr<JobResultSink> sink, std::shared_ptr<const StreamingGate> gate,
                   std::shared_ptr<const core::Clock> clock, asio::any_io_executor executor)
    : sink_(std::move(sink)),
      gate_(std::move(gate)),
      clock_(std::move(clock)),
      executor_(executor),
      strand_(asio::make_strand(executor)),
      scheduler_(limits),
      limits_(limits),
      wake_timer_(strand_) {
  // Null entries are skipped, and of two executors with the same kind the later one wins. run_job
  // reads this map without a lock, so it must not change after construction.
  for (auto& e : executors) {
    if (e) executors_[static_cast<std::uint8_t>(e->kind())] = std::move(e);
  }
}

JobQueue::~JobQueue() = default;

// Gives 0 without a clock or for a negative time; a plain cast would turn -1 into
// 18446744073709551615.
std::uint64_t JobQueue::wall_ms() const {
  const std::int64_t ms = clock_ ? clock_->now_ms() : 0;
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void JobQueue::wake() {
  // One stored permit: the dispatcher sees it before it waits, or the posted cancel ends the
  // wait it has begun (both run on the strand).
  if (wake_pending_.exchange(true)) return;
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake_timer_.cancel();
  });
}

// idle_waiters_ has no mutex and is touched only on the strand, hence the post. A cancelled timer
// just makes its waiter check active_ again.
void JobQueue::notify_idle() {
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      for (auto* t : self->idle_waiters_) t->cancel();
    }
  });
}

EnqueueResult JobQueue::enqueue(JobRequest request) {
  if (closed()) return EnqueueResult::Closed;
  EnqueueResult result;
  {
    std::lock_guard lock(scheduler_mutex_);
    // Checked again under the lock: `close` drains under it, so nothing slips in after.
    if (closed()) return EnqueueResult::Closed;
    result = scheduler_.push(std::move(request));
  }
  wake();
  return result;
}

void JobQueue::reprioritize(const JobKey& key, std::uint8_t priority) {
  {
    std::lock_guard lock(scheduler_mutex_);
    scheduler_.reprioritize(key, priority);
  }
  wake();
}

// Where the scheduler says the job is running, only its stop is signalled; the job stays active
// until run_job reaches complete. Lock order is scheduler_mutex_ before handles_mutex_, here and
// in dispatch, complete and close; taking them the other way round could deadlock.
void JobQueue::cancel(const JobKey& key, std::uint64_t size, std::int64_t mtime_ms) {
  {
    std::lock_guard lock(scheduler_mutex_);
    if (scheduler_.cancel(key, size, mtime_ms) == Scheduler::CancelResult::Running) {
      std::lock_guard handles(handles_mutex_);
      if (auto it = handles_.find(key); it != handles_.end()) it->second.stop.stop();
    }
  }
  wake();
}

// Affects only which jobs dispatch may start next; running jobs are not stopped.
void JobQueue::set_paused(bool paused) {
  paused_.store(paused);
  wake();
}

JobsSnapshot JobQueue::snapshot() const {
  std::lock_guard lock(scheduler_mutex_);
  return scheduler_.snapshot(paused_.load());
}

// The scheduler has its own copy of the limits, while dispatch reads limits_ for the streaming
// flag. A pass that runs between the two updates may see one old and one new, and the wake brings
// another pass with both new.
void JobQueue::reconfigure(const QueueLimits& limits) {
  {
    std::lock_guard lock(scheduler_mutex_);
    scheduler_.set_limits(limits);
  }
  {
    std::lock_guard lock(limits_mutex_);
    limits_ = limits;
  }
  wake();
}

void JobQueue::dispatch() {
  if (closed()) return;
  std::vector<JobRequest> superseded;
  {
    std::lock_guard lock(scheduler_mutex_);
    superseded = scheduler_.take_superseded();
  }
  // Reported with no lock held, so the sink may take its time or call back into the queue.
  for (const auto& r : superseded) sink_->finished(r, cancelled());

  const bool paused = paused_.load();
  bool gate_streaming = false;
  {
    std::lock_guard lock(limits_mutex_);
    gate_streaming = limits_.pause_while_streaming;
  }
  // Sampled once per pass, like paused, so all jobs started in this pass are judged by the same
  // state. Without a gate, streaming counts as false.
  const bool streaming = gate_streaming && gate_ && gate_->streaming();

  for (;;) {
    std::optional<JobRequest> next;
    JobStop stop;
    {
      // Taking the job, storing its handle and raising active_ happen under one hold of the lock.
      // So close and cancel find a job either still queued or with a handle to stop, and an idle
      // check cannot miss one that was taken but has not begun.
      std::lock_guard lock(scheduler_mutex_);
      next = scheduler_.next(paused, streaming, wall_ms());
      if (!next) return;
      std::lock_guard handles(handles_mutex_);
      // The slot pointer stays null until run_job has spawned the executor and attached it.
      handles_.insert_or_assign(next->key(), Handle{stop, nullptr});
      active_.fetch_add(1);
    }
    asio::co_spawn(executor_, run_job(shared_from_this(), std::move(*next), stop), asio::detached);
  }
}

void JobQueue::start_dispatcher() {
  asio::co_spawn(strand_, dispatcher_loop(shared_from_this()), asio::detached);
}

// The loop holds a reference to the queue until it sees closed(), so dropping outside pointers
// does not end a started queue; close does.
asio::awaitable<void> JobQueue::dispatcher_loop(std::shared_ptr<JobQueue> self) {
  for (;;) {
    if (self->closed()) co_return;
    // Cleared before dispatch, not after: a wake during the pass sets it again and the check below
    // runs another pass instead of sleeping. The cancel posted by that wake may later end a wait
    // early, which costs one extra pass.
    self->wake_pending_.store(false);
    self->dispatch();
    if (self->closed()) co_return;
    if (self->wake_pending_.load()) continue;
    // The tick starts waiting jobs when something changes without a wake-up (streaming ends).
    // With none waiting, only a wake-up brings work, so an idle server sleeps.
    bool waiting = false;
    {
      std::lock_guard lock(self->scheduler_mutex_);
      waiting = self->scheduler_.queued_count() != 0;
    }
    if (waiting) {
      self->wake_timer_.expires_after(kDispatchTick);
    } else {
      self->wake_timer_.expires_at(asio::steady_timer::time_point::max());
    }
    // as_tuple turns a cancelled wait into a returned error code instead of an exception; expiry
    // and cancel both simply lead to the next pass.
    co_await self->wake_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> JobQueue::run_job(std::shared_ptr<JobQueue> self, JobRequest request,
                                        JobStop stop) {
  JobOutcome outcome;
  try {
    // Comes before the executor lookup, so a job with no executor for its kind still gets started
    // followed by finished.
    self->sink_->started(request);
    auto found = self->executors_.find(static_cast<std::uint8_t>(request.kind()));
    if (found == self->executors_.end()) {
      outcome = failed(kNoWorkerReason);
    } else {
      auto run = std::make_shared<ExecutorRun>(request, std::make_shared<ProgressTap>(self),
                                               self->clock_, stop);
      auto slot = std::make_shared<ExecSlot>();
      asio::co_spawn(
          self->executor_, run_executor(found->second, run),
          [slot](std::exception_ptr e, JobOutcome o) { slot->settle(std::move(e), std::move(o)); });
      {
        // Attaches the slot so that shutdown can abort it.
        std::lock_guard lock(self->handles_mutex_);
        if (auto it = self->handles_.find(request.key()); it != self->handles_.end()) {
          it->second.exec = slot;
        }
      }
      auto done = slot->done.wait();
      // Woken by settle or abort, whichever came first. The slot's mutex is taken only after this,
      // as a lock must not be held across a suspension.
      co_await std::move(done);
      std::lock_guard lock(slot->mutex);
      if (slot->aborted) {
        outcome = cancelled();
      } else if (slot->error) {
        KEEL_ERROR("a job executor panicked: {} kind={} file={}", panic_text(slot->error),
                      core::library::job_kind_text(request.kind()), request.file_name);
        outcome = failed(kExecutorPanicReason);
      } else {
        outcome = std::move(slot->outcome);
      }
    }
  } catch (...) {
    // Only the sink or the runtime can get here; the job still has to free its slot.
    KEEL_ERROR("a job executor panicked: {} kind={} file={}",
                  panic_text(std::current_exception()),
                  core::library::job_kind_text(request.kind()), request.file_name);
    outcome = failed(kExecutorPanicReason);
  }
  // Reached from the normal and the exception path alike; a path that skipped it would leave
  // active_ raised and the handle in place.
  self->complete(request, std::move(outcome));
}

void JobQueue::complete(const JobRequest& request, JobOutcome outcome) {
  std::optional<std::string> failure;
  // Only a failure passes a reason to the scheduler; other outcomes pass nullopt.
  if (const auto* f = std::get_if<JobOutcome::Failed>(&outcome.value)) failure = f->reason;
  {
    std::lock_guard lock(scheduler_mutex_);
    // The handle is erased under the same hold of scheduler_mutex_. Otherwise dispatch could start
    // a new job with this key in between, and the erase would remove the new job's handle.
    scheduler_.finished(request.key(), failure);
    std::lock_guard handles(handles_mutex_);
    handles_.erase(request.key());
  }
  try {
    sink_->finished(request, outcome);
  } catch (...) {
    KEEL_ERROR("the job result sink failed: {}", panic_text(std::current_exception()));
  }
  // Lowered only after the sink has returned, so an idle queue has delivered its results, and
  // before notify_idle, whose waiters would otherwise see the old count and sleep again.
  active_.fetch_sub(1);
  wake();
  notify_idle();
}

void JobQueue::tap_progress(const JobRequest& request, float fraction) {
  {
    std::lock_guard lock(scheduler_mutex_);
    scheduler_.set_progress(request.key(), fraction);
  }
  sink_->progress(request, fraction);
}

void JobQueue::forward_started(const JobRequest& request) { sink_->started(request); }

void JobQueue::forward_finished(const JobRequest& request, const JobOutcome& outcome) {
  sink_->finished(request, outcome);
}

void JobQueue::close() {
  // Must come before the drain, because enqueue repeats its closed check under the lock and relies
  // on it. Running jobs are only asked to stop here; the wake at the end lets the dispatcher leave
  // its loop.
  stop_.stop();
  {
    std::lock_guard lock(scheduler_mutex_);
    // Dropped without a report, like replaced requests still waiting for theirs.
    scheduler_.drain_queued();
    scheduler_.take_superseded();
    std::lock_guard handles(handles_mutex_);
    for (auto& [key, handle] : handles_) handle.stop.stop();
  }
  wake();
}

asio::awaitable<bool> JobQueue::wait_idle_until(std::shared_ptr<JobQueue> self,
                                                SteadyClock::time_point end) {
  // Runs on the strand, as `notify_idle` does: a job that ends between the check and the wait
  // cancels the wait that has just begun.
  asio::steady_timer timer(self->strand_);
  for (;;) {
    // Checked before the deadline, so a job that ends just as time runs out still counts as idle.
    if (self->active_.load() == 0) co_return true;
    if (SteadyClock::now() >= end) co_return false;
    timer.expires_at(end);
    // The list holds a raw pointer to a timer in this coroutine's frame, so it is erased right
    // after each wait, before the timer can go away.
    self->idle_waiters_.push_back(&timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(self->idle_waiters_, &timer);
  }
}

// Waits without a deadline until active_ is 0. It neither closes the queue nor stops jobs, so call
// close first if the work should end.
asio::awaitable<void> JobQueue::join_workers() {
  co_await asio::co_spawn(strand_,
                          wait_idle_until(shared_from_this(), SteadyClock::time_point::max()),
                          asio::use_awaitable);
}

asio::awaitable<void> JobQueue::shutdown(std::chrono::nanoseconds grace) {
  auto self = shared_from_this();
  close();
  if (grace < std::chrono::nanoseconds::zero()) grace = std::chrono::nanoseconds::zero();
  // Three quarters of the grace go to jobs stopping by themselves, the rest to finishing after the
  // abort: 8 s gives 6 s and then 2 s. A zero or negative grace checks once, aborts and checks
  // once more.
  const auto first = grace * 3 / 4;
  bool idle = co_await asio::co_spawn(strand_, wait_idle_until(self, SteadyClock::now() + first),
                                      asio::use_awaitable);
  if (idle) co_return;
  {
    std::lock_guard lock(handles_mutex_);
    for (auto& [key, handle] : handles_) {
      if (handle.exec) handle.exec->abort();
    }
  }
  idle = co_await asio::co_spawn(
      strand_, wait_idle_until(self, SteadyClock::now() + (grace - first)), asio::use_awaitable);
  // Aborted jobs normally complete quickly, as run_job no longer waits for the executor; one held
  // up elsewhere, for example inside the sink, can still be active here.
  if (!idle) KEEL_WARN("some jobs did not stop within the shutdown grace period");
}

}  // namespace keel::jobs
