/*
 * Runs a real JobQueue on an io_context with one or two threads, using scripted executors in place
 * of real work. The test thread enqueues, pauses, cancels or closes, the queue hands jobs to a
 * FakeExecutor, and every callback lands as a line of text in a RecordingSink that the test reads
 * back. Since jobs run on other threads, tests wait with eventually for an event before checking
 * what follows from it, and use a short sleep to show that something does not happen. The last two
 * tests check ProgressReporter and panic_text without a queue.
 */
#include "keel/jobs/queue/job_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <functional>
#include <thread>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/waiting.hpp"
#include "queue/queue_fixtures.hpp"

namespace keel::jobs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::testing::eventually;
using testing::part_id;
using testing::request;

// Builds an empty successful result of the type that belongs to the kind. The index picks the
// variant alternative, so it has to follow the order in which JobOutcome::Value lists them.
JobOutcome success(JobKind kind) {
  switch (kind) {
    case JobKind::Plan:
      return JobOutcome{JobOutcome::Value(std::in_place_index<0>)};
    case JobKind::Probe:
      return JobOutcome{JobOutcome::Value(std::in_place_index<1>)};
    case JobKind::Detect:
      return JobOutcome{JobOutcome::Value(std::in_place_index<2>)};
    case JobKind::Thumb:
      return JobOutcome{JobOutcome::Value(std::in_place_index<3>)};
    case JobKind::Audio:
      return JobOutcome{JobOutcome::Value(std::in_place_index<4>)};
  }
  return {};
}

// Every call in order: "started f", "progress f 0.5", "finished f ok|failed:<why>|cancelled".
class RecordingSink final : public JobResultSink {
 public:
  void started(const JobRequest& r) override { add("started " + r.file_name); }
  void progress(const JobRequest& r, float f) override {
    // Stored as a whole percent, so 0.5 becomes "progress file1.mkv 50" and the expected strings
    // do not depend on how floats are printed.
    add("progress " + r.file_name + " " + std::to_string(static_cast<int>(std::lround(f * 100))));
  }
  void finished(const JobRequest& r, const JobOutcome& o) override {
    // Any outcome that is neither Failed nor Cancelled counts as "ok", whichever kind of result it
    // holds.
    std::string how = "ok";
    if (const auto* f = std::get_if<JobOutcome::Failed>(&o.value)) how = "failed:" + f->reason;
    if (std::holds_alternative<JobOutcome::Cancelled>(o.value)) how = "cancelled";
    add("finished " + r.file_name + " " + how);
  }
  // Returns a copy made under the lock, so a test can walk through it while jobs are still adding
  // events.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Matches by prefix, so count("finished") covers every file and outcome, whereas has needs the
  // whole text.
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(),
                      [&](const std::string& e) { return e.starts_with(prefix); }));
  }
  bool has(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class FlagGate final : public StreamingGate {
 public:
  bool streaming() const override {
    // The count changes inside a const method, hence the mutable field. It is atomic because the
    // test reads it while the queue is asking on a runtime thread.
    asked.fetch_add(1);
    return on.load();
  }
  std::atomic<bool> on{false};
  // Each dispatch pass asks once.
  mutable std::atomic<int> asked{0};
};

// Concurrency seen by the fake executors, per kind and in all.
struct Meter {
  // Indexed by the numeric value of JobKind, so the size must cover all five kinds.
  std::array<std::atomic<int>, 5> now{};
  std::array<std::atomic<int>, 5> peak{};
  std::atomic<int> total{0};
  std::atomic<int> total_peak{0};
  // Raises peak to v unless it is already as high. A failed exchange reloads p, so the loop ends
  // either when v is stored or when another thread got further: with peak 2 and v 3, a rival
  // storing 4 makes p 4 and nothing is written.
  static void raise(std::atomic<int>& peak, int v) {
    for (int p = peak.load(); v > p && !peak.compare_exchange_weak(p, v);) {
    }
  }
  void enter(JobKind k) {
    // The pre-increment yields the count including this job as one atomic step, so two jobs
    // entering together pass on different values and the higher one reaches the peak.
    raise(peak[static_cast<std::size_t>(k)], ++now[static_cast<std::size_t>(k)]);
    raise(total_peak, ++total);
  }
  void leave(JobKind k) {
    --now[static_cast<std::size_t>(k)];
    --total;
  }
};

// An executor scripted per file: it runs until released (or for a few turns of the runtime),
// honours its stop unless told to ignore it, and may report progress or throw.
class FakeExecutor final : public JobExecutor {
 public:
  // The defaults describe a job that succeeds after two short waits, which is what a file without
  // a script gets.
  struct Script {
    bool hold = false;           // wait for `release`
    bool ignore_stop = false;    // never look at the stop signal
    bool throw_error = false;    // throw instead of returning
    std::vector<float> reports;  // reported in order before finishing
  };

  FakeExecutor(JobKind kind, Meter* meter = nullptr) : kind_(kind), meter_(meter) {}
  JobKind kind() const override { return kind_; }

  void script(const std::string& file, Script s) {
    std::lock_guard lock(mutex_);
    scripts_[file] = std::move(s);
  }
  // A release is remembered, so it may come before the job starts; a held job then ends at its
  // first check.
  void release(const std::string& file) {
    std::lock_guard lock(mutex_);
    released_.insert(file);
  }
  std::atomic<int> runs{0};
  std::atomic<int> saw_stop{0};

  // Works on a copy of the script taken at the start, so changing it later affects only later runs
  // of that file. The order is fixed: reports first, then the throw, then the wait loop.
  asio::awaitable<JobOutcome> execute(const JobRequest& request, ProgressReporter& progress,
                                      const JobStop& stop) override {
    ++runs;
    Script s;
    {
      std::lock_guard lock(mutex_);
      if (auto it = scripts_.find(request.file_name); it != scripts_.end()) s = it->second;
    }
    if (meter_) meter_->enter(kind_);
    // The destructor takes the job off the meter on every way out: a normal return, a cancel, a
    // throw, or the coroutine being destroyed while suspended. A missed leave would make later
    // peaks too high.
    struct Leave {
      Meter* m;
      JobKind k;
      ~Leave() {
        if (m) m->leave(k);
      }
    } leave{meter_, kind_};
    for (float f : s.reports) progress.report(f);
    if (s.throw_error) throw std::runtime_error("boom in " + request.file_name);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int turn = 0;; ++turn) {
      // Checked before the release, so a job that is both stopped and released ends as cancelled.
      if (!s.ignore_stop && stop.stopped()) {
        ++saw_stop;
        co_return JobOutcome{JobOutcome::Cancelled{}};
      }
      // Turns 0 and 1 each suspend once and turn 2 leaves, so even an unheld job gives other work
      // on the runtime a chance to run.
      if (!s.hold && turn >= 2) break;
      if (s.hold) {
        // The lock ends with this block and so is never held across the co_await below, where
        // script or release on another thread would have to wait for it.
        std::lock_guard lock(mutex_);
        if (released_.contains(request.file_name)) break;
      }
      // Held jobs poll every 2 ms. A wait of 0 ms still suspends and comes back through the
      // runtime.
      timer.expires_after(s.hold ? 2ms : 0ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return success(kind_);
  }

 private:
  JobKind kind_;
  Meter* meter_;
  std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::set<std::string> released_;
};

class JobQueueTest : public ::testing::Test {
 protected:
  // The work guard keeps io.run from returning while no job is pending, so the threads stay until
  // TearDown. With more than one thread, executors can truly overlap.
  void start(QueueLimits limits, std::vector<std::shared_ptr<JobExecutor>> executors,
             int threads = 1) {
    queue = JobQueue::create(limits, std::move(executors), sink, gate, clock, io.get_executor());
    queue->start_dispatcher();
    for (int i = 0; i < threads; ++i) runners.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    if (queue) {
      // Close comes first and the threads keep running until no job is active, because the stopped
      // coroutines need them to finish. Only then is the runtime stopped and joined; the threads
      // use io, so they must end before the fixture's members are destroyed.
      queue->close();
      ASSERT_TRUE(eventually([&] { return queue->active() == 0; }));
    }
    work.reset();
    io.stop();
    for (auto& t : runners) t.join();
  }
  // One executor per kind, in enum order. They share the meter, so its total counts across kinds.
  std::vector<std::shared_ptr<FakeExecutor>> all_kinds(Meter* meter = nullptr) {
    std::vector<std::shared_ptr<FakeExecutor>> out;
    for (int k = 0; k < 5; ++k) out.push_back(std::make_shared<FakeExecutor>(JobKind(k), meter));
    return out;
  }
  static std::vector<std::shared_ptr<JobExecutor>> as_executors(
      const std::vector<std::shared_ptr<FakeExecutor>>& e) {
    // A vector of derived pointers does not convert to a vector of base pointers, so the iterator
    // range converts them one by one.
    return {e.begin(), e.end()};
  }
  // Runs an awaitable on the queue's runtime and waits for it.
  void run(asio::awaitable<void> a) { asio::co_spawn(io, std::move(a), asio::use_future).get(); }

  // Declared first and so destroyed last, after the queue and the other members that may refer to
  // it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> runners;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FlagGate> gate = std::make_shared<FlagGate>();
  std::shared_ptr<core::SystemClock> clock = core::SystemClock::make();
  std::shared_ptr<JobQueue> queue;
};

TEST_F(JobQueueTest, AJobStartsAtOnceReportsAndFinishesOnce) {
  auto probe = std::make_shared<FakeExecutor>(JobKind::Probe);
  // Both reports come within the half-second pacing; the second still passes because 100 % is not
  // held back.
  probe->script("file1.mkv", {.reports = {0.5F, 1.0F}});
  start({}, {probe});
  EXPECT_EQ(queue->enqueue(request(1, JobKind::Probe)), EnqueueResult::Queued);
  ASSERT_TRUE(eventually([&] { return sink->count("finished") == 1; }));
  EXPECT_EQ(sink->events(),
            (std::vector<std::string>{"started file1.mkv", "progress file1.mkv 50",
                                      "progress file1.mkv 100", "finished file1.mkv ok"}));
  EXPECT_TRUE(queue->snapshot().running.empty());
}

TEST_F(JobQueueTest, NoExecutorPanicAndTheLaterOfTwoExecutors) {
  auto first = std::make_shared<FakeExecutor>(JobKind::Thumb);
  auto second = std::make_shared<FakeExecutor>(JobKind::Thumb);
  second->script("file2.mkv", {.throw_error = true});
  core::testing::CapturedLog log;
  QueueLimits limits;
  // With a single slot, file3 can start only if the throwing job has given the slot back.
  limits.thumb = 1;
  start(limits, {first, second});
  // No executor is registered for plans, so this request must end as failed instead of waiting in
  // the queue.
  queue->enqueue(request(1, JobKind::Plan));
  queue->enqueue(request(2, JobKind::Thumb));
  queue->enqueue(request(3, JobKind::Thumb));
  ASSERT_TRUE(eventually([&] { return sink->count("finished") == 3; }));
  EXPECT_TRUE(sink->has("finished file1.mkv failed:no worker for this kind of job"));
  EXPECT_TRUE(sink->has("finished file2.mkv failed:internal error while processing this file"));
  // The panic freed its slot: the next thumbnail ran, on the later executor.
  EXPECT_TRUE(sink->has("finished file3.mkv ok"));
  EXPECT_EQ(first->runs, 0);
  EXPECT_EQ(second->runs, 2);
  EXPECT_NE(log.text().find("a job executor panicked: boom in file2.mkv kind=thumb file=file2.mkv"),
            std::string::npos);
  const auto failures = queue->snapshot().failures;
  ASSERT_EQ(failures.size(), 2u);
  // The job that threw is expected at index 0, ahead of the one that had no worker.
  EXPECT_EQ(failures[0].error, "internal error while processing this file");
}

TEST_F(JobQueueTest, ReplacedAndCancelledRequestsAreReportedCancelled) {
  auto thumb = std::make_shared<FakeExecutor>(JobKind::Thumb);
  thumb->script("file1.mkv", {.hold = true});
  start({}, {thumb});
  // Paused first, so that file2 is still queued when it is enqueued again. Were it running or
  // finished, neither the merge nor the replacement below would be tested.
  queue->set_paused(true);
  queue->enqueue(request(1, JobKind::Thumb, 2, 100, 1000));
  queue->enqueue(request(2, JobKind::Thumb, 2, 100, 1000));
  // Same part, kind and stamp (size 100, mtime 1000), so the request is merged into the waiting
  // one and gets no events of its own.
  EXPECT_EQ(queue->enqueue(request(2, JobKind::Thumb, 2, 100, 1000)), EnqueueResult::AlreadyQueued);
  // A changed file replaces the queued request, which is reported cancelled.
  EXPECT_EQ(queue->enqueue(request(2, JobKind::Thumb, 2, 200, 2000)), EnqueueResult::Queued);
  ASSERT_TRUE(eventually([&] { return sink->has("finished file2.mkv cancelled"); }));
  queue->set_paused(false);
  ASSERT_TRUE(eventually([&] { return sink->has("finished file2.mkv ok"); }));
  ASSERT_TRUE(eventually([&] { return sink->has("started file1.mkv"); }));
  // A cancel with another stamp leaves the running job alone; the matching one stops it.
  queue->cancel({part_id(1), JobKind::Thumb}, 100, 999);
  // Long enough for several of the executor's 2 ms checks, so a stop sent by mistake would show in
  // saw_stop.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(thumb->saw_stop, 0);
  queue->cancel({part_id(1), JobKind::Thumb}, 100, 1000);
  ASSERT_TRUE(eventually([&] { return sink->has("finished file1.mkv cancelled"); }));
  EXPECT_EQ(thumb->saw_stop, 1);
  // One for file1 and two for file2: the replaced request and the one that ran.
  EXPECT_EQ(sink->count("finished"), 3u);
}

TEST_F(JobQueueTest, SoundWaitsWhileStreamingAndStartsOnTheTick) {
  auto audio = std::make_shared<FakeExecutor>(JobKind::Audio);
  auto plan = std::make_shared<FakeExecutor>(JobKind::Plan);
  gate->on = true;
  start({}, {audio, plan});
  queue->enqueue(request(1, JobKind::Audio, 1));
  queue->enqueue(request(2, JobKind::Plan, 1));
  // The plan finishing shows that the queue does start jobs while streaming is on, so the audio
  // job is being held back and not merely late.
  ASSERT_TRUE(eventually([&] { return sink->has("finished file2.mkv ok"); }));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sink->has("started file1.mkv"));
  gate->on = false;  // no wake-up: the one-second tick starts it
  ASSERT_TRUE(eventually([&] { return sink->has("finished file1.mkv ok"); }));

  // With the setting off, streaming holds nothing.
  QueueLimits off;
  off.pause_while_streaming = false;
  queue->reconfigure(off);
  gate->on = true;
  queue->enqueue(request(3, JobKind::Audio, 1));
  ASSERT_TRUE(eventually([&] { return sink->has("finished file3.mkv ok"); }));
}

TEST_F(JobQueueTest, AnEmptyQueueSleepsUntilWoken) {
  auto probe = std::make_shared<FakeExecutor>(JobKind::Probe);
  start({}, {probe});
  // The single question comes from the pass made at start; any further pass would raise the count.
  ASSERT_TRUE(eventually([&] { return gate->asked.load() == 1; }));
  // Longer than the tick that waiting jobs get: with nothing queued there is no pass.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(gate->asked.load(), 1);
  queue->enqueue(request(1, JobKind::Probe));
  ASSERT_TRUE(eventually([&] { return sink->has("finished file1.mkv ok"); }));
}

TEST_F(JobQueueTest, PausingLetsRunningJobsFinishAndStartsNothingNew) {
  auto probe = std::make_shared<FakeExecutor>(JobKind::Probe);
  // All three hold, but only two probes start under the default limits, which leaves file3 in the
  // queue when the pause comes.
  for (auto f : {"file1.mkv", "file2.mkv", "file3.mkv"}) probe->script(f, {.hold = true});
  start({}, {probe});
  for (std::uint64_t n = 1; n <= 3; ++n) queue->enqueue(request(n, JobKind::Probe));
  ASSERT_TRUE(eventually([&] { return sink->count("started") == 2; }));
  queue->set_paused(true);
  EXPECT_TRUE(queue->snapshot().paused);
  probe->release("file1.mkv");
  probe->release("file2.mkv");
  // Released while still queued, so file3 can finish as soon as the pause is lifted.
  probe->release("file3.mkv");
  ASSERT_TRUE(eventually([&] { return sink->count("finished") == 2; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sink->count("started"), 2u);
  EXPECT_EQ(queue->snapshot().queued_total, 1u);
  queue->set_paused(false);
  ASSERT_TRUE(eventually([&] { return sink->has("finished file3.mkv ok"); }));
}

TEST_F(JobQueueTest, LoweringALimitHoldsNewStartsUntilRunningJobsEnd) {
  auto thumb = std::make_shared<FakeExecutor>(JobKind::Thumb);
  for (auto f : {"file1.mkv", "file2.mkv", "file3.mkv"}) thumb->script(f, {.hold = true});
  start({}, {thumb});
  for (std::uint64_t n = 1; n <= 3; ++n) queue->enqueue(request(n, JobKind::Thumb));
  ASSERT_TRUE(eventually([&] { return sink->count("started") == 2; }));
  QueueLimits lower;
  lower.thumb = 1;
  // Running jobs are not stopped: two thumbnails go on under a limit of 1, and the limit only
  // decides about new starts.
  queue->reconfigure(lower);
  thumb->release("file1.mkv");
  ASSERT_TRUE(eventually([&] { return sink->count("finished") == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sink->count("started"), 2u);  // one still runs, and the limit is now 1
  thumb->release("file2.mkv");
  // Once file2 ends nothing is running, so file3 fits under the limit of 1 and finishes at once.
  thumb->release("file3.mkv");
  ASSERT_TRUE(eventually([&] { return sink->count("finished") == 3; }));
}

TEST_F(JobQueueTest, CloseDropsQueuedJobsStopsRunningOnesAndRefusesNewOnes) {
  auto detect = std::make_shared<FakeExecutor>(JobKind::Detect);
  detect->script("file1.mkv", {.hold = true});
  start({}, {detect});
  queue->enqueue(request(1, JobKind::Detect));
  queue->enqueue(request(2, JobKind::Detect));  // waits: detect runs one at a time
  ASSERT_TRUE(eventually([&] { return sink->count("started") == 1; }));
  queue->close();
  ASSERT_TRUE(eventually([&] { return queue->active() == 0; }));
  EXPECT_EQ(detect->saw_stop, 1);
  EXPECT_EQ(queue->enqueue(request(3, JobKind::Detect)), EnqueueResult::Closed);
  std::this_thread::sleep_for(30ms);
  // file2 appears nowhere: a job dropped from the queue by close gets neither a started nor a
  // finished event, unlike a replaced one, which is reported cancelled.
  EXPECT_EQ(sink->events(),
            (std::vector<std::string>{"started file1.mkv", "finished file1.mkv cancelled"}));
  EXPECT_EQ(queue->snapshot().queued_total, 0u);
}

TEST_F(JobQueueTest, ShutdownAbandonsAnExecutorThatIgnoresItsStop) {
  auto plan = std::make_shared<FakeExecutor>(JobKind::Plan);
  // file1 can be ended only by being abandoned, while file2 holds but obeys its stop, so one
  // shutdown goes through both paths.
  plan->script("file1.mkv", {.hold = true, .ignore_stop = true});
  plan->script("file2.mkv", {.hold = true});
  start({}, {plan});
  queue->enqueue(request(1, JobKind::Plan));
  queue->enqueue(request(2, JobKind::Plan));
  ASSERT_TRUE(eventually([&] { return sink->count("started") == 2; }));
  // Blocks the test thread until the shutdown has completed on the runner thread.
  run(queue->shutdown(400ms));
  // Abandoning leaves only the last quarter of the grace for the worker to count the job
  // ended, which a loaded machine can miss (then the "did not stop" warning is right); so wait
  // for the count rather than read it. file1 is still held, so only abandoning can end it.
  ASSERT_TRUE(eventually([&] {
    return queue->active() == 0 && sink->has("finished file1.mkv cancelled") &&
           sink->has("finished file2.mkv cancelled") && plan->saw_stop == 1;  // file2's
  }));
  plan->release("file1.mkv");  // the abandoned executor still ends on its own
  ASSERT_TRUE(eventually([&] { return plan->runs == 2 && sink->count("finished") == 2; }));
  run(queue->join_workers());
}

TEST_F(JobQueueTest, JobsStartInPriorityThenSequenceOrder) {
  auto executors = all_kinds();
  QueueLimits one;
  // With one job at a time, the order of the started events is the order in which the queue picked
  // them.
  one.total = 1;
  start(one, as_executors(executors));
  // All 60 requests must be waiting before the first pick, otherwise early ones would start
  // regardless of priority.
  queue->set_paused(true);
  std::vector<std::pair<int, int>> expected;  // (priority, sequence)
  for (int n = 0; n < 60; ++n) {
    // Gives 0, 3, 2, 1 and repeats, so arrival order differs from priority order. Kinds repeat
    // every five requests, so every kind meets every priority.
    const auto priority = static_cast<std::uint8_t>((n * 7) % 4);
    queue->enqueue(request(static_cast<std::uint64_t>(n), JobKind(n % 5), priority));
    expected.emplace_back(priority, n);
  }
  // Pairs sort by priority and then by sequence, lower first: file0, file4, file8 and so on lead,
  // then priority 1 starts with file3.
  std::sort(expected.begin(), expected.end());
  queue->set_paused(false);
  ASSERT_TRUE(eventually([&] { return sink->count("finished") == 60; }));
  std::vector<std::string> starts;
  for (const auto& e : sink->events()) {
    // Skips the 8 characters of "started ", leaving the file name.
    if (e.starts_with("started ")) starts.push_back(e.substr(8));
  }
  ASSERT_EQ(starts.size(), 60u);
  for (std::size_t i = 0; i < 60; ++i) {
    EXPECT_EQ(starts[i], "file" + std::to_string(expected[i].second) + ".mkv") << i;
  }
}

TEST_F(JobQueueTest, LimitsHoldUnderAStressOfRequestsFromSeveralThreads) {
  Meter meter;
  auto executors = all_kinds(&meter);
  start({}, as_executors(executors), 2);
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        // Some parts repeat across threads, so merges and running duplicates happen too.
        const auto n = static_cast<std::uint64_t>(i % 3 == 0 ? i : t * 10000 + i);
        auto r = request(n, JobKind(i % 5), static_cast<std::uint8_t>(i % 3));
        // Only Queued is counted, as each such request must give exactly one started and one
        // finished event. Merged duplicates give none.
        if (queue->enqueue(std::move(r)) == EnqueueResult::Queued) ++accepted;
        if (i % 200 == 0) (void)queue->snapshot();
      }
    });
  }
  // After the join accepted no longer changes, so the wait below has a fixed target.
  for (auto& p : producers) p.join();
  ASSERT_TRUE(eventually(
      [&] { return sink->count("finished") == static_cast<std::size_t>(accepted.load()); }, 60s));
  EXPECT_EQ(sink->count("started"), static_cast<std::size_t>(accepted.load()));
  const QueueLimits limits;
  for (int k = 0; k < 5; ++k) {
    EXPECT_LE(static_cast<std::uint64_t>(meter.peak[k].load()), limits.of(JobKind(k))) << k;
    // Shows that each kind really ran; an executor that was never called would meet its upper
    // limit trivially.
    EXPECT_GE(meter.peak[k].load(), 1);
  }
  EXPECT_LE(meter.total_peak.load(), 6);
  EXPECT_EQ(queue->snapshot().queued_total, 0u);
}

// Progress pacing, with a manual clock and a recording tap.
TEST(ProgressReporter, WholePercentsAtMostEveryHalfSecond) {
  auto clock = std::make_shared<core::testing::ManualClock>();
  auto tap = std::make_shared<RecordingSink>();
  ProgressReporter p(request(1, JobKind::Audio), tap, clock);
  // Percents are rounded down: 0.009 is 0.9 %, which counts as 0, and a first report of 0 is not
  // passed on.
  p.report(0.001F);
  p.report(0.004F);
  p.report(0.009F);  // all 0 %
  EXPECT_TRUE(tap->events().empty());
  p.report(0.5F);
  p.report(0.51F);  // within 500 ms
  // NaN is dropped; it has no percent value and must not disturb the last one sent.
  p.report(std::nanf(""));
  // Values above 1 are cut to 100 %, and the end is exempt from pacing, since the clock has not
  // moved since the 50 % report.
  p.report(1.7F);  // 100 % passes at once
  p.report(1.0F);  // not above the last
  EXPECT_EQ(tap->events(),
            (std::vector<std::string>{"progress file1.mkv 50", "progress file1.mkv 100"}));

  ProgressReporter q(request(2, JobKind::Audio), tap, clock);
  q.report(0.2F);
  clock->advance_ms(499);
  q.report(0.3F);  // dropped, but the same percent may pass later
  // 499 + 1 makes exactly 500 ms, which is already enough for the next report.
  clock->advance_ms(1);
  q.report(0.3F);
  // Without a clock there is no pacing, so both reports pass back to back.
  ProgressReporter unpaced(request(3, JobKind::Audio), tap, nullptr);
  unpaced.report(0.1F);
  unpaced.report(0.2F);
  const auto events = tap->events();
  // The first two events belong to the reporter p checked above.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()),
            (std::vector<std::string>{"progress file2.mkv 20", "progress file2.mkv 30",
                                      "progress file3.mkv 10", "progress file3.mkv 20"}));
}

TEST(PanicText, TextsOfThrownValues) {
  // Takes the value by copy, so a string literal becomes a const char* and is thrown as one.
  // Catching everything leaves it to panic_text to work out the type from the exception pointer.
  auto of = [](auto value) {
    try {
      throw value;
    } catch (...) {
      return panic_text(std::current_exception());
    }
  };
  EXPECT_EQ(of(std::runtime_error("x")), "x");
  EXPECT_EQ(of("static text"), "static text");
  EXPECT_EQ(of(std::string("owned")), "owned");
  // An int carries no text, so the fixed fallback is returned.
  EXPECT_EQ(of(42), "no message");
}

}  // namespace
}  // namespace keel::jobs
