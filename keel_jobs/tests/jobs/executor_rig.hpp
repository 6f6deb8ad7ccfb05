/*
 * Runs a single job executor to its end in a test, with real files and tools behind it.
 * ExecutorRig fills an ExecutorContext, drives coroutines on its own I/O thread and lends the
 * context a four-thread pool for blocking work. run() spawns the job on that thread and blocks the
 * caller until the outcome is there, while ProgressLog collects the reported fractions.
 */
#pragma once

// An executor context over the real file system, ffmpeg and ffprobe, with an I/O thread and a
// blocking pool, and a way to run one job to its end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/jobs/jobs/context.hpp"
#include "keel/jobs/probe/system_ffprobe.hpp"
#include "keel/jobs/queue/job_queue.hpp"
#include "queue/queue_fixtures.hpp"

namespace keel::jobs::testing {

using core::library::JobOutcome;

/// Keeps every progress fraction a job reports.
class ProgressLog final : public JobResultSink {
 public:
  void started(const JobRequest&) override {}
  void progress(const JobRequest&, float fraction) override {
    // The job may report from another thread than the one that reads the fractions, so both sides
    // take the mutex.
    std::lock_guard lock(mutex_);
    fractions_.push_back(fraction);
  }
  void finished(const JobRequest&, const JobOutcome&) override {}
  std::vector<float> fractions() const {
    std::lock_guard lock(mutex_);
    return fractions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> fractions_;
};

struct ExecutorRig {
  // Members are built in declaration order, so io and its work guard exist before the thread
  // starts. Without the guard, io.run() would return at once for lack of work.
  ExecutorRig() : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }), pool(4) {
    context.fs = std::make_shared<core::OsFileSystem>();
    context.clock = std::make_shared<core::testing::ManualClock>();
    context.ffprobe = std::make_shared<SwitchFfprobe>(std::make_shared<SystemFfprobe>("ffprobe"));
    context.ffmpeg = std::make_shared<SwitchFfmpeg>(std::make_shared<SystemFfmpeg>("ffmpeg"));
    context.plan_cache = std::make_shared<core::mp4::PlanCache>();
    context.cache = cache::CacheManager::create(dir / "cache", 1 << 20, context.fs, context.clock);
    context.blocking = pool.get_executor();
  }
  // The I/O thread is stopped and joined first, since destroying a joinable std::thread ends the
  // program. pool.join() then waits for running pool tasks, so a test that blocks one must release
  // it before the rig goes.
  ~ExecutorRig() {
    work.reset();
    io.stop();
    thread.join();
    pool.join();
  }

  /// A request of `kind` for `path`.
  static JobRequest request_for(JobKind kind, const std::filesystem::path& path) {
    JobRequest r = request(1, kind);
    r.path = path;
    r.file_name = path.filename().string();
    return r;
  }

  // Must not be called on the I/O thread, which would then wait for itself. Blocking in get() also
  // keeps the local reporter, and a defaulted stop, alive for as long as the coroutine uses them.
  JobOutcome run(JobExecutor& executor, const JobRequest& r, const JobStop& stop = {}) {
    ProgressReporter progress(r, progress_log, nullptr);
    return boost::asio::co_spawn(io, executor.execute(r, progress, stop), boost::asio::use_future)
        .get();
  }

  core::testing::TempDir dir;
  std::shared_ptr<ProgressLog> progress_log = std::make_shared<ProgressLog>();
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
  boost::asio::thread_pool pool;
  ExecutorContext context;
};

}  // namespace keel::jobs::testing
