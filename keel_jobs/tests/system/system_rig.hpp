/*
 * Lets a test start a job system, give it files and wait for the outcome in the library. The
 * constructor builds the hub and fills deps, start() makes a system from them, add() reports files
 * and moves the manual clock past the settle time, and wait_for() polls snapshots. Between
 * construction and start() a test may exchange parts of deps.
 */
#pragma once

// The running job system over a real library hub and model, real ffmpeg and ffprobe, an I/O
// thread and a blocking pool.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "keel/core/disc/folder.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/library/model.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/jobs/probe/system_ffprobe.hpp"
#include "keel/jobs/system/job_system.hpp"

namespace keel::jobs::testing {

// Reports that nobody is streaming, so sound jobs are not held back.
struct NoStreaming final : StreamingGate {
  bool streaming() const override { return false; }
};

struct SystemRig {
  /// `media_jobs`: the library also asks for thumbnails, VR detection and converted sound.
  explicit SystemRig(std::size_t pool_threads = 4, std::uint64_t cache_limit = 1 << 20,
                     bool media_jobs = false)
      : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }), pool(pool_threads) {
    core::library::LibraryConfig config;
    config.cache_dir = dir / "cache";
    // add() advances the clock by 2000 ms, which is well past this time.
    config.settle_ms = 1'000;
    config.thumbnails = media_jobs;
    config.transcode_audio = media_jobs;
    config.detect_vr_content = media_jobs;
    hub = core::library::LibraryHub::make(std::make_unique<core::library::LibraryModel>(config),
                                          clock, events);
    target = std::make_shared<HubTarget>(hub);
    deps.library = target;
    deps.fs = fs;
    deps.clock = clock;
    deps.events = events;
    deps.ffprobe = std::make_shared<SystemFfprobe>("ffprobe");
    deps.ffmpeg = std::make_shared<SystemFfmpeg>("ffmpeg");
    deps.plan_cache = std::make_shared<core::mp4::PlanCache>();
    // Uses the same folder as the library's config, so both look for thumbnails and sound in one
    // place.
    deps.cache = cache::CacheManager::create(config.cache_dir, cache_limit, fs, clock);
    deps.gate = std::make_shared<NoStreaming>();
  }
  ~SystemRig() {
    // The system goes first, while the I/O thread and the pool can still serve what its shutdown
    // needs. Then io.run() is made to return and the thread is joined; destroying a std::thread
    // that is still joinable ends the process.
    system.reset();
    work.reset();
    io.stop();
    thread.join();
    pool.join();
  }

  void start(const core::Settings& settings = {}) {
    // Can be called again after system.reset(): deps, hub and cache stay as they were, which is
    // how a restart is tested.
    system = JobSystem::start(deps, settings, io.get_executor(), pool.get_executor());
  }

  /// Reports the files (a Blu-ray folder as the folder watch lists it) and settles them.
  void add(const std::vector<std::filesystem::path>& paths) {
    std::vector<core::library::FileSeen> seen;
    for (const auto& p : paths) {
      core::library::FileSeen s;
      // A Blu-ray folder is measured as a whole and gets its listed name, or "disc" if there is
      // none. Paths have to exist before the call, since meta is dereferenced.
      const auto meta =
          std::filesystem::is_directory(p) ? core::disc::stat(*fs, p) : fs->metadata(p);
      const auto name = std::filesystem::is_directory(p)
                            ? core::disc::listed_name(*fs, p, false).value_or("disc")
                            : p.filename().string();
      s.key = core::library::FileKey{p.parent_path().string(), name};
      s.path = p;
      s.size = meta->size;
      s.mtime_ms = meta->mtime_ms;
      seen.push_back(s);
    }
    for (const auto& s : seen) EXPECT_TRUE(hub->apply(core::library::Observation(s)));
    clock->advance_ms(2'000);
    for (const auto& s : seen) {
      // Repeats the size and time reported above, so the library sees a file that has stopped
      // changing.
      EXPECT_TRUE(hub->apply(core::library::Observation(core::library::SettleChecked{
          core::library::SettleChecked::Stat{s.size, s.mtime_ms}, s.key, true})));
    }
  }

  /// Waits up to `limit` for `done(snapshot)`.
  template <class F>
  bool wait_for(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Measured in real time, because the jobs run on real threads and the manual clock stands
    // still.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done(*hub->snapshot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look after the deadline, so a change during the final sleep still counts.
    return done(*hub->snapshot());
  }

  // Runs a coroutine on the I/O thread and blocks until it ends; an exception in it is thrown
  // again here. It must not be called from the I/O thread, which would then wait for itself.
  template <class A>
  auto sync(A awaitable) {
    return boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future).get();
  }

  core::testing::TempDir dir;
  std::shared_ptr<core::OsFileSystem> fs = std::make_shared<core::OsFileSystem>();
  std::shared_ptr<core::testing::ManualClock> clock =
      std::make_shared<core::testing::ManualClock>();
  std::shared_ptr<core::testing::RecordingEventSink> events =
      std::make_shared<core::testing::RecordingEventSink>();
  std::shared_ptr<core::library::LibraryHub> hub;
  std::shared_ptr<HubTarget> target;
  JobSystemDeps deps;
  // Members are constructed in the order of their declaration. io and work have to stand before
  // thread, whose function calls io.run() at once, and without work that call would return as soon
  // as nothing was waiting.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
  boost::asio::thread_pool pool;
  std::shared_ptr<JobSystem> system;
};

}  // namespace keel::jobs::testing
