// Probes 200 small files through the job system (queue, probe executor, ffprobe, result to the
// library side) and runs ffprobe directly over the same files with the same parallelism; prints
// both times and the rate of the job system relative to the direct runs (goal: >= 0.95).

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "keel/core/clock.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/probe/ffprobe_runner.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/jobs/probe/system_ffprobe.hpp"
#include "keel/jobs/system/job_system.hpp"
#include "queue/queue_fixtures.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace keel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFiles = 200;
// Sets both the number of direct threads and the job system's max_probe, so the two runs have the
// same parallelism.
constexpr std::uint32_t kParallel = 2;

// Stands in for the library at the end of the job system and counts finished jobs. main blocks in
// wait while apply is called from another thread, so mu guards both counters.
class CountingTarget final : public jobs::LibraryTarget {
 public:
  core::Result<void> apply(core::library::Observation o) override {
    // get_if returns null for any other kind of observation, which is then accepted without being
    // counted.
    if (const auto* f = std::get_if<core::library::JobFinished>(&o)) {
      std::lock_guard lock(mu);
      if (f->outcome.success_kind()) ++ok;
      // Failed jobs count as done too; otherwise a single failure would leave wait blocked
      // forever. ok tells the successes apart.
      ++done;
      cv.notify_all();
    }
    return {};
  }
  void attach_jobs(const std::shared_ptr<core::library::JobControl>&) override {}
  void wait(std::size_t n) {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping and after each wakeup, so jobs that finished before
    // the call and spurious wakeups are both handled.
    cv.wait(lock, [&] { return done >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;
  std::size_t ok = 0;
};

// Reports no streaming at any time, so the probes are not held back on that account.
struct NoStreaming final : jobs::StreamingGate {
  bool streaming() const override { return false; }
};

}  // namespace

int main() {
  core::testing::TempDir dir("keel-probe-bench-");
  const fs::path first = dir / "clip0.mp4";
  core::testing::make_fixture({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1",
                               "-f", "lavfi", "-i", "sine=duration=1", "-c:v", "libx264", "-preset",
                               "ultrafast", "-shortest", first.string()});
  std::vector<fs::path> files{first};
  // Starts at 1 because clip0 already exists. The rest are copies of it, so each probe has the
  // same content to read.
  for (std::size_t i = 1; i < kFiles; ++i) {
    files.push_back(dir / ("clip" + std::to_string(i) + ".mp4"));
    fs::copy_file(first, files.back());
  }

  // Direct: kParallel threads each running ffprobe over its share of the files, at the same
  // niceness the job system gives its tools, so a busy machine weighs both runs alike.
  const auto direct_start = Clock::now();
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kParallel; ++t) {
      threads.emplace_back([&] {
        // fetch_add hands each index to one thread, so a faster thread simply takes more files.
        // Each thread stops at its first index past the end, which leaves next at 202 for 200
        // files and two threads.
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
          std::vector<std::string> argv{"nice", "-n", "10", "ffprobe"};
          for (auto& a : core::probe::ffprobe_args(files[i])) argv.push_back(a);
          core::testing::run_tool(argv);
        }
      });
    }
    // Joining before the clock is read makes the direct time include the slowest thread.
    for (auto& t : threads) t.join();
  }
  const double direct_s = std::chrono::duration<double>(Clock::now() - direct_start).count();

  // Through the job system.
  asio::io_context io;
  // Without this guard io.run() could return at once, before any job has given it work.
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  asio::thread_pool pool(4);
  auto fsview = std::make_shared<core::OsFileSystem>();
  auto clock = std::make_shared<core::SystemClock>();
  auto target = std::make_shared<CountingTarget>();
  jobs::JobSystemDeps deps;
  deps.library = target;
  deps.fs = fsview;
  deps.clock = clock;
  // Drops the job system's events, as nothing here listens to them.
  struct Quiet final : core::EventSink {
    void emit(core::BusEvent) override {}
  };
  deps.events = std::make_shared<Quiet>();
  deps.ffprobe = std::make_shared<jobs::SystemFfprobe>("ffprobe");
  deps.ffmpeg = std::make_shared<jobs::SystemFfmpeg>("ffmpeg");
  deps.plan_cache = std::make_shared<core::mp4::PlanCache>();
  deps.cache = jobs::cache::CacheManager::create(dir / "cache", 1 << 20, fsview, clock);
  deps.gate = std::make_shared<NoStreaming>();
  core::Settings settings;
  settings.jobs.max_probe = kParallel;
  // The job system is started before jobs_start is taken, so its setup is not timed; queueing the
  // requests is.
  auto system = jobs::JobSystem::start(deps, settings, io.get_executor(), pool.get_executor());

  const auto jobs_start = Clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    jobs::JobRequest r = jobs::testing::request(i + 1, core::library::JobKind::Probe);
    r.path = files[i];
    r.file_name = files[i].filename().string();
    system->queue()->enqueue(r);
  }
  target->wait(files.size());
  const double jobs_s = std::chrono::duration<double>(Clock::now() - jobs_start).count();

  // The job system is released while its io thread still runs. Then the guard goes, and stop()
  // makes run() return even if handlers are pending, so the join cannot hang on them.
  system.reset();
  work.reset();
  io.stop();
  io_thread.join();
  pool.join();

  std::printf("probe of %zu files, %u at a time\n", files.size(), kParallel);
  std::printf("  ffprobe directly:    %.3f s (%.1f files/s)\n", direct_s, files.size() / direct_s);
  std::printf("  through the jobs:    %.3f s (%.1f files/s), %zu probed\n", jobs_s,
              files.size() / jobs_s, target->ok);
  // Both runs cover the same files, so the ratio of rates is the inverse ratio of times: 9.5 s
  // directly and 10 s through the jobs give 0.950.
  std::printf("  relative rate:       %.3f (goal >= 0.95)\n", direct_s / jobs_s);
  // The exit status depends on every file being probed successfully, not on the speed goal. ok is
  // read without the lock because the worker threads have been joined by now.
  return target->ok == files.size() ? 0 : 1;
}
