// Time per job of the job queue with 10,000 and 100,000 jobs queued over all kinds: the
// scheduler alone (push, next, finished) and the whole queue (enqueue, dispatch, job tasks,
// sink) through executors that finish at once. The figure per job should not grow with the
// queue's length.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "keel/jobs/queue/job_queue.hpp"
#include "queue/queue_fixtures.hpp"

namespace asio = boost::asio;
using namespace keel;
using jobs::JobKind;
using jobs::JobOutcome;
using jobs::JobRequest;
using Clock = std::chrono::steady_clock;

namespace {

JobRequest make_request(std::uint64_t n) {
  return jobs::testing::request(n, static_cast<JobKind>(n % 5),
                                static_cast<std::uint8_t>((n * 7919) % 3), 1, 1);
}

class Instant final : public jobs::JobExecutor {
 public:
  explicit Instant(JobKind k) : kind_(k) {}
  JobKind kind() const override { return kind_; }
  asio::awaitable<JobOutcome> execute(const JobRequest&, jobs::ProgressReporter& p,
                                      const jobs::JobStop&) override {
    p.report(1.0F);
    co_return JobOutcome{JobOutcome::Cancelled{}};
  }

 private:
  JobKind kind_;
};

class CountingSink final : public jobs::JobResultSink {
 public:
  void started(const JobRequest&) override {}
  void progress(const JobRequest&, float) override {}
  void finished(const JobRequest&, const JobOutcome&) override { ++done; }
  std::atomic<std::size_t> done{0};
};

double ns_per(Clock::duration d, std::size_t n) {
  return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

void scheduler_only(std::size_t n, bool print = true) {
  std::vector<JobRequest> requests;
  requests.reserve(n);
  for (std::size_t i = 0; i < n; ++i) requests.push_back(make_request(i));
  jobs::Scheduler s;
  const auto t0 = Clock::now();
  for (auto& r : requests) s.push(std::move(r));
  const auto t1 = Clock::now();
  // Keep the slots full the way the dispatcher does: one finished, then next until none.
  std::vector<jobs::JobKey> running;
  std::size_t handed = 0;
  while (handed < n) {
    while (auto r = s.next(false, false, 0)) {
      running.push_back(r->key());
      ++handed;
    }
    if (running.empty()) break;
    s.finished(running.front(), std::nullopt);
    running.erase(running.begin());
  }
  const auto t2 = Clock::now();
  if (!print) return;
  std::printf("scheduler  %7zu queued: push %7.0f ns/job, next+finished %7.0f ns/job\n", n,
              ns_per(t1 - t0, n), ns_per(t2 - t1, n));
}

void whole_queue(std::size_t n, bool print = true) {
  asio::io_context io;
  auto sink = std::make_shared<CountingSink>();
  std::vector<std::shared_ptr<jobs::JobExecutor>> executors;
  for (int k = 0; k < 5; ++k) executors.push_back(std::make_shared<Instant>(JobKind(k)));
  auto queue = jobs::JobQueue::create({}, executors, sink, nullptr, core::SystemClock::make(),
                                      io.get_executor());
  queue->set_paused(true);
  std::vector<JobRequest> requests;
  requests.reserve(n);
  for (std::size_t i = 0; i < n; ++i) requests.push_back(make_request(i));
  const auto t0 = Clock::now();
  for (auto& r : requests) queue->enqueue(std::move(r));
  const auto t1 = Clock::now();
  queue->start_dispatcher();
  queue->set_paused(false);
  while (sink->done.load() < n) io.run_one();
  const auto t2 = Clock::now();
  queue->close();
  io.run_for(std::chrono::milliseconds(50));
  if (!print) return;
  std::printf("job queue  %7zu queued: enqueue %7.0f ns/job, dispatch and run %7.0f ns/job\n", n,
              ns_per(t1 - t0, n), ns_per(t2 - t1, n));
}

}  // namespace

int main() {
  // A first round unmeasured, so that the figures do not include the first touch of memory.
  scheduler_only(100'000, false);
  whole_queue(100'000, false);
  for (std::size_t n : {std::size_t{10'000}, std::size_t{100'000}}) scheduler_only(n);
  for (std::size_t n : {std::size_t{10'000}, std::size_t{100'000}}) whole_queue(n);
  return 0;
}
