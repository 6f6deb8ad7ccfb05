/*
 * Runs the watch as a whole against real temporary folders: the pipeline and the settle loop are
 * coroutines on one io_context thread, with a small pool for blocking work, and their results land
 * in a library that the test thread waits on. Notifications come from real inotify, from a backend
 * that the test feeds by hand, or from inotify behind a gate that can be held shut. The Harness
 * owns these parts and their shutdown order; tests that read the log finish the run first. A few
 * tests check the configuration, the periodic tick and the settle measurements without a pipeline.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/library/hub.hpp"
#include "keel/core/library/model.hpp"
#include "keel/core/rules/ids.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/watch/hub_sink.hpp"
#include "keel/core/watch/pipeline.hpp"
#include "watch/fake_library.hpp"

namespace keel::core::watch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using keel::core::testing::CapturedLog;
using keel::core::testing::TempDir;
using testing::FakeLibrary;
using namespace std::chrono_literals;
using Files = std::map<FileKey, FakeLibrary::File>;
using Batches = std::vector<std::vector<library::Observation>>;

// The folder must exist, as fs::canonical throws otherwise. Tests that rename a folder away
// therefore take its key beforehand.
std::string key_of(const fs::path& p) {
  return *rules::ids::canonical_folder(fs::canonical(p).native());
}

// Compares names only; the folder does not matter.
bool has_file(const Files& files, std::string_view name) {
  return std::any_of(files.begin(), files.end(),
                     [&](const auto& kv) { return kv.first.name == name; });
}

// Hands hints to the pipeline by hand; can refuse to start.
class ScriptedBackend final : public NotifyBackend {
 public:
  tl::expected<std::unique_ptr<NotifyWatcher>, NotifyError> start(const fs::path& root,
                                                                  HintSink sink) override {
    std::lock_guard lock(mu_);
    // Counted before the refusal, so starts tells how often the pipeline asked, not how many
    // watchers it got.
    ++starts;
    if (refuse) return tl::unexpected(*refuse);
    // Each watcher has its own number, so dropping one erases just its own sink, even if another
    // watches the same root.
    const int id = next_++;
    sinks_[id] = {root, std::move(sink)};
    return std::make_unique<Watcher>(*this, id);
  }
  // Calls every live sink on the calling thread with mu_ held, so a sink must not start or drop a
  // watcher from inside the call. For a Rescan the given path is ignored and each root is named
  // instead.
  void send(HintKind kind, const fs::path& path) {
    std::lock_guard lock(mu_);
    for (auto& [_, s] : sinks_)
      s.second(Hint{s.first, kind == HintKind::Rescan ? s.first : path, kind});
  }
  std::size_t live() {
    std::lock_guard lock(mu_);
    return sinks_.size();
  }
  // Written without the lock, so set it before the run starts.
  std::optional<NotifyError> refuse;
  int starts = 0;

 private:
  struct Watcher final : NotifyWatcher {
    Watcher(ScriptedBackend& b, int id) : b(b), id(id) {}
    // Dropping the watcher ends its delivery, which is why live() tells how many the pipeline
    // still holds. The backend must outlive its watchers.
    ~Watcher() override {
      std::lock_guard lock(b.mu_);
      b.sinks_.erase(id);
    }
    ScriptedBackend& b;
    int id;
  };
  std::mutex mu_;
  std::map<int, std::pair<fs::path, HintSink>> sinks_;
  int next_ = 1;
};

// The real inotify backend behind a gate that can hold the notifier thread, so that the
// kernel's event queue overflows.
class GatedInotify final : public NotifyBackend {
 public:
  tl::expected<std::unique_ptr<NotifyWatcher>, NotifyError> start(const fs::path& root,
                                                                  HintSink sink) override {
    return inner_.start(root, [this, sink = std::move(sink)](Hint h) {
      {
        std::unique_lock lock(mu_);
        // Counted before the wait, so wait_delivered(1) returns while the notifier is still stuck
        // at the gate.
        ++delivered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
      }
      // Passed on after mu_ is released, so that hold() and wait_delivered() are not blocked by
      // whatever the pipeline does with the hint.
      sink(std::move(h));
    });
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  bool wait_delivered(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return delivered_ >= n; });
  }

 private:
  InotifyBackend inner_{std::make_shared<OsFileSystem>()};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::size_t delivered_ = 0;
};

// One pipeline (and optionally the settle loop) on a runtime thread with a blocking pool.
struct Harness {
  explicit Harness(std::shared_ptr<NotifyBackend> notifier, std::int64_t settle_ms = 0)
      : lib(std::make_shared<FakeLibrary>(*clock, settle_ms)) {
    deps = WatchDeps::make(lib, std::make_shared<OsFileSystem>(), clock, std::move(notifier),
                           pool.get_executor());
  }
  // The order matters: the stop lets the coroutines end, the reset guard lets io.run() return, and
  // the thread is joined before the pool and the other members go. The checks are EXPECT and not
  // ASSERT so that the joins run even after a timeout; destroying a joinable std::thread would end
  // the process.
  ~Harness() {
    stop.stop();
    // Not valid if the pipeline was never started, or if the test has already taken the result
    // with get().
    if (done.valid()) {
      EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    }
    if (settled.valid()) {
      EXPECT_EQ(settled.wait_for(5s), std::future_status::ready);
    }
    guard.reset();
    if (thread.joinable()) thread.join();
    pool.join();
  }
  // Changes to deps, such as another library or clock, belong before this call.
  void start(WatchConfig config) {
    done = asio::co_spawn(io, run_watch_pipeline(std::move(config), deps, stop), asio::use_future);
    run();
  }
  void start_settle(std::chrono::milliseconds period) {
    settled = asio::co_spawn(io, run_settle_loop(period, deps, stop), asio::use_future);
    run();
  }
  /// Stops the runs and waits for them, so that nothing logs any more.
  void finish() {
    // Waiting does not use up the futures, so the destructor can stop and wait again after this.
    stop.stop();
    if (done.valid()) {
      ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    }
    if (settled.valid()) {
      ASSERT_EQ(settled.wait_for(5s), std::future_status::ready);
    }
  }
  void run() {
    // The first start creates the thread and a later one shares it. The guard keeps io.run() from
    // returning while nothing is queued.
    if (!thread.joinable()) thread = std::thread([this] { io.run(); });
  }

  // Declared before lib, whose initializer dereferences it; members are initialized in the order
  // of their declaration.
  std::shared_ptr<SystemClock> clock = SystemClock::make();
  std::shared_ptr<FakeLibrary> lib;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  asio::thread_pool pool{2};
  std::thread thread;
  WatchDeps deps;
  StopSignal stop;
  std::future<Result<void>> done;
  std::future<void> settled;
};

// Waits until the latest folder statuses satisfy `ok`.
template <class Ok>
bool wait_statuses(Harness& h, Ok ok, std::chrono::milliseconds limit = 5s) {
  // Samples every 10 ms, so it suits states that last, not ones that merely pass by.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok(h.deps.statuses->get())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// False for an empty list, so that a wait can begin before any status has been posted.
bool first_is(const std::vector<FolderStatus>& s, FolderState state) {
  return !s.empty() && s[0].state == state;
}

// Polls and full rescans lie an hour off, so within a test's few seconds work comes only from the
// first listing, hints, retries and requests. A test about polling shortens poll_every itself.
// Hints are passed on after 100 ms of quiet, or after 500 ms if they keep coming.
WatchConfig fast(std::vector<fs::path> roots, WatchMode mode = WatchMode::Auto) {
  WatchConfig c;
  c.roots = std::move(roots);
  c.watch_mode = mode;
  c.poll_every = 1h;
  c.full_rescan_every = 1h;
  c.quiet = 100ms;
  c.ceiling = 500ms;
  c.retry_every = 100ms;
  return c;
}

TEST(WatchConfigTest, FromSettingsTakesEnabledFoldersAndPeriods) {
  Settings s;
  s.folders = {{"/a", true}, {"/b", false}, {"/c", true}};
  s.library.poll_interval_seconds = 7;
  s.library.full_rescan_minutes = 2;
  s.library.watch_mode = WatchMode::PollingOnly;
  const WatchConfig c = WatchConfig::from_settings(s);
  EXPECT_EQ(c.roots, (std::vector<fs::path>{"/a", "/c"}));
  EXPECT_EQ(c.poll_every, 7s);
  EXPECT_EQ(c.full_rescan_every, 120s);
  // The settings above do not name these four, so they are the configuration's own defaults.
  EXPECT_EQ(c.quiet, 750ms);
  EXPECT_EQ(c.ceiling, 5s);
  EXPECT_EQ(c.settle_every, 1s);
  EXPECT_EQ(c.retry_every, 3s);
  EXPECT_EQ(c.watch_mode, WatchMode::PollingOnly);
  EXPECT_TRUE(c.removed_roots.empty());

  // Removed, disabled, kept under another spelling, and added.
  Settings after = s;
  // "/a/" and "/a" are one folder, so it is kept and not removed. "/c" was enabled and now is not,
  // which counts as removed, while "/b" was disabled all along and does not. With the arguments
  // exchanged, only "/d" goes.
  after.folders = {{"/a/", true}, {"/c", false}, {"/d", true}};
  EXPECT_EQ(WatchConfig::after_change(s, after).roots, (std::vector<fs::path>{"/a/", "/d"}));
  EXPECT_EQ(WatchConfig::after_change(s, after).removed_roots, (std::vector<fs::path>{"/c"}));
  EXPECT_TRUE(WatchConfig::after_change(after, s).removed_roots == (std::vector<fs::path>{"/d"}));
}

TEST(PeriodicTick, MissedTicksComeOnceThenAFullPeriodLater) {
  // Started at 1000 with a period of 100, it is first due at 1100, and taking that tick moves the
  // next to 1200. The tick taken at 1750 puts the next at 1850, counted from when it was taken and
  // not from the ticks missed.
  detail::Periodic p(1'000, 100ms);
  EXPECT_FALSE(p.take(1'099));
  EXPECT_TRUE(p.take(1'100));
  EXPECT_FALSE(p.take(1'150));
  EXPECT_TRUE(p.take(1'750));  // late: several periods missed, one tick
  EXPECT_FALSE(p.take(1'800));
  EXPECT_EQ(p.next_ms(), 1'850);
  detail::Periodic zero(0, 0ms);
  EXPECT_TRUE(zero.take(1));
}

TEST(WatchPipeline, FollowsChangesThroughInotifyAndPairsARename) {
  TempDir t;
  t.write_file("lib/a.mp4", "x");
  Harness h(std::make_shared<InotifyBackend>(std::make_shared<OsFileSystem>()));
  h.start(fast({t / "lib"}));
  // The first listing must be in before anything changes. After it the poll is an hour away, so
  // the later changes have to come through inotify.
  ASSERT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) { return has_file(f, "a.mp4"); }));

  t.write_file("lib/sub/new.mkv", "x");
  EXPECT_TRUE(
      h.lib->wait_for([](const Files& f, const Batches&) { return has_file(f, "new.mkv"); }));

  fs::rename(t / "lib/a.mp4", t / "lib/renamed.mp4");
  // Both names are checked in one predicate, so the moment between the removal and the arrival is
  // not taken for the result.
  EXPECT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) {
    return has_file(f, "renamed.mp4") && !has_file(f, "a.mp4");
  }));
  const auto files = h.lib->files();
  ASSERT_EQ(files.size(), 2u);
  // The tracked path keeps the spelling under which the root was configured.
  EXPECT_EQ(files.begin()->second.path.parent_path(), t / "lib");
}

TEST(WatchPipeline, PollingOnlyFindsARenameWithinThePollInterval) {
  TempDir t;
  t.write_file("lib/a.mp4", "x");
  auto backend = std::make_shared<ScriptedBackend>();
  CapturedLog log;
  Harness h(backend);
  WatchConfig c = fast({t / "lib"}, WatchMode::PollingOnly);
  c.poll_every = 200ms;
  h.start(c);
  ASSERT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) { return has_file(f, "a.mp4"); }));
  fs::rename(t / "lib/a.mp4", t / "lib/b.mp4");
  // Only the poll can find it this side of the hourly rescan: the harness's usual wait, far
  // below the hour, shows that without timing the machine's speed.
  EXPECT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) {
    return has_file(f, "b.mp4") && !has_file(f, "a.mp4");
  }));
  h.finish();
  // In this mode the backend is not even asked. Polling was chosen and not fallen back to, so the
  // warning must be absent as well.
  EXPECT_EQ(backend->starts, 0);
  EXPECT_EQ(log.text().find("polling only"), std::string::npos);
}

TEST(WatchPipeline, AWatcherThatCannotStartLeavesTheRootToPolling) {
  TempDir t;
  t.write_file("lib/a.mp4", "x");
  auto backend = std::make_shared<ScriptedBackend>();
  backend->refuse = NotifyError::WatchLimit;
  CapturedLog log;
  Harness h(backend);
  WatchConfig c = fast({t / "lib"});
  c.poll_every = 200ms;
  h.start(c);
  t.write_file("lib/b.mp4", "x");
  // Whether the first listing or a later 200 ms poll finds b.mp4, no notification is involved,
  // since the backend refused to start.
  EXPECT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) { return has_file(f, "b.mp4"); }));
  h.finish();
  EXPECT_NE(log.text().find("warning no change notifications for this folder; polling only root=" +
                            (t / "lib").string() + " error=watch limit"),
            std::string::npos)
      << log.text();
}

TEST(WatchPipeline, AMissingRootKeepsItsFilesAndComesBackWhenReachable) {
  TempDir t;
  t.write_file("lib/a.mp4", "x");
  t.write_file("other/ghost.mp4", "x");
  auto backend = std::make_shared<ScriptedBackend>();
  CapturedLog log;
  Harness h(backend);
  // Restored from library.json: a file of the root, and one of a folder no longer configured.
  const std::string lib_key = key_of(t / "lib");
  h.lib->restore({lib_key, "a.mp4"}, t / "lib/a.mp4");
  h.lib->restore({key_of(t / "other"), "ghost.mp4"}, t / "other/ghost.mp4");
  // The rename stands for a drive being unplugged: the files live on and return when it is undone.
  fs::rename(t / "lib", t / "unplugged");

  h.start(fast({t / "lib"}));
  ASSERT_TRUE(wait_statuses(h, [](const auto& s) { return first_is(s, FolderState::Failed); }));
  // The retry period is 100 ms here, so this spans about three attempts, none of which may drop a
  // file or change the state.
  std::this_thread::sleep_for(300ms);  // a few retries
  EXPECT_EQ(h.deps.statuses->get()[0].state, FolderState::Failed);
  EXPECT_EQ(h.deps.statuses->get()[0].message, kFolderNotFound);
  // Unreachable root: no ghost check either, so both files stay.
  EXPECT_EQ(h.lib->files().size(), 2u);

  // The poll is an hour off and the scripted backend sends nothing by itself, so it is the retry
  // that notices the root's return.
  fs::rename(t / "unplugged", t / "lib");
  t.write_file("lib/b.mp4", "x");
  // b.mp4 was not restored, so its arrival proves a real listing; a.mp4 alone would prove nothing,
  // as it was tracked all along.
  EXPECT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) { return has_file(f, "b.mp4"); }));
  EXPECT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) { return has_file(f, "a.mp4"); }));
  EXPECT_TRUE(wait_statuses(h, [](const auto& s) { return first_is(s, FolderState::Scanned); }));
  h.finish();  // the announcement ends the pass that listed the root again
  EXPECT_NE(
      log.text().find("info library folders are reachable again roots=" + (t / "lib").string()),
      std::string::npos)
      << log.text();
}

TEST(WatchPipeline, AnEmptiedRootFailsInsteadOfDroppingItsTitles) {
  TempDir t;
  t.write_file("lib/a.mp4", "x");
  auto backend = std::make_shared<ScriptedBackend>();
  Harness h(backend);
  WatchConfig c = fast({t / "lib"});
  c.poll_every = 100ms;
  h.start(c);
  ASSERT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) { return has_file(f, "a.mp4"); }));
  fs::remove(t / "lib/a.mp4");  // what an unplugged drive's mount folder looks like
  // The folder still exists and can be opened. Being empty is enough to make it fail, and a failed
  // listing reports no file as gone.
  ASSERT_TRUE(wait_statuses(h, [](const auto& s) { return first_is(s, FolderState::Failed); }));
  EXPECT_EQ(h.deps.statuses->get()[0].message, kFolderEmpty);
  std::this_thread::sleep_for(200ms);  // a few more polls
  // The library still tracks the file although it is no longer on disk.
  EXPECT_EQ(h.lib->files().size(), 1u);
}

TEST(WatchPipeline, ARescanHintOrAnOverflowListsEveryFileAgain) {
  TempDir t;
  t.write_file("lib/a.mp4", "x");
  t.write_file("lib/b.mp4", "x");
  auto backend = std::make_shared<ScriptedBackend>();
  Harness h(backend);
  h.start(fast({t / "lib"}));
  ASSERT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) { return f.size() == 2; }));
  // send() reaches only the sinks registered by then, so the watcher has to be live before the
  // hints go out.
  ASSERT_TRUE(h.lib->wait_for([&](const Files&, const Batches&) { return backend->live() == 1; }));
  const std::size_t before = h.lib->batch_count();
  // An ordinary hint waits in the debounce; the rescan lists at once, unchanged files included.
  backend->send(HintKind::Changed, t / "lib/a.mp4");
  backend->send(HintKind::Rescan, {});
  // Batches before the index belong to the first listing. A FolderListed after it shows that the
  // folder was listed anew.
  ASSERT_TRUE(h.lib->wait_for([&](const Files&, const Batches& b) {
    for (std::size_t i = before; i < b.size(); ++i) {
      if (std::any_of(b[i].begin(), b[i].end(), [](const library::Observation& o) {
            return std::holds_alternative<library::FolderListed>(o);
          })) {
        return true;
      }
    }
    return false;
  }));
  auto seen = h.lib->seen_since(before);
  // b.mp4 did not change and had no hint, so only a listing that reports unchanged files names it
  // again.
  EXPECT_GE(std::count(seen.begin(), seen.end(), "b.mp4"), 1);
}

TEST(WatchPipeline, AnInotifyOverflowLeadsToAFullRelisting) {
  std::int64_t queued = 16'384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued > 200'000) GTEST_SKIP() << "event queue too long to fill in a test";

  TempDir t;
  const fs::path a = t.write_file("lib/a.mp4", "x");
  const fs::path b = t.write_file("lib/b.mp4", "x");
  t.write_file("lib/untouched.mkv", "x");
  auto backend = std::make_shared<GatedInotify>();
  Harness h(backend);
  h.start(fast({t / "lib"}));
  ASSERT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) { return f.size() == 3; }));

  // The gate closes first, then one event brings the notifier to it. Only with the notifier stuck
  // there does the flood below pile up in the kernel's queue.
  backend->hold(true);
  auto touch = [](const fs::path& p, std::int64_t sec) {
    timespec times[2]{{sec, 0}, {sec, 0}};
    utimensat(AT_FDCWD, p.c_str(), times, 0);
  };
  touch(a, 1);
  ASSERT_TRUE(backend->wait_delivered(1));
  // Taken while the notifier is held, so that the sightings of the first listing are not mistaken
  // for the relisting.
  const std::size_t before = h.lib->batch_count();
  // The files take turns because inotify merges an event with an equal one queued just before it;
  // one file alone would not overflow the queue.
  for (std::int64_t i = 0; i < queued + 100; ++i) touch(i % 2 ? a : b, 2 + i);
  backend->hold(false);

  // Only a listing that reports every file names the untouched one again.
  EXPECT_TRUE(h.lib->wait_for([&](const Files&, const Batches& batches) {
    for (std::size_t i = before; i < batches.size(); ++i) {
      for (const auto& o : batches[i]) {
        auto* s = std::get_if<library::FileSeen>(&o);
        if (s && s->key.name == "untouched.mkv") return true;
      }
    }
    return false;
  }));
}

TEST(WatchPipeline, ARescanRequestMadeWhileBusyIsNotLost) {
  TempDir t;
  t.write_file("lib/a.mp4", "x");
  Harness h(std::make_shared<ScriptedBackend>());
  // Fired before the run even waits for it: the stored request is taken by its first pass.
  h.deps.rescan->fire();
  h.start(fast({t / "lib"}));
  EXPECT_TRUE(h.lib->wait_for([](const Files&, const Batches& b) {
    int seen = 0;
    for (const auto& batch : b) {
      for (const auto& o : batch) seen += std::holds_alternative<library::FileSeen>(o) ? 1 : 0;
    }
    // The root holds a single file, so two sightings take two reports of it.
    return seen >= 2;  // the first listing, then every file again
  }));
  const std::size_t before = h.lib->batch_count();
  // This request comes after the first passes, with the poll and the full rescan an hour off, so
  // it alone can bring another sighting.
  h.deps.rescan->fire();
  EXPECT_TRUE(h.lib->wait_for([&](const Files&, const Batches& b) {
    for (std::size_t i = before; i < b.size(); ++i) {
      for (const auto& o : b[i]) {
        if (std::holds_alternative<library::FileSeen>(o)) return true;
      }
    }
    return false;
  }));
}

// Tracked files outside every root go only below a folder that a change took out: one still
// there, and one removed while it could not be reached (known by the key its path names). The
// files of a folder that this run's settings merely do not list stay, as after settings that
// stood in for a damaged file.
TEST(WatchPipeline, GhostsOfRemovedFoldersAreDroppedAtStart) {
  TempDir t;
  t.write_file("lib/a.mp4", "x");
  t.write_file("left/b.mp4", "x");
  t.write_file("other/c.mp4", "x");
  Harness h(std::make_shared<ScriptedBackend>());
  // This folder never exists, so key_of cannot be used. The canonical temporary folder with the
  // name appended gives the path from which the key is made.
  const fs::path unplugged = fs::canonical(t.path()) / "unplugged";
  h.lib->restore({key_of(t / "lib"), "a.mp4"}, t / "lib/a.mp4");
  h.lib->restore({key_of(t / "left"), "b.mp4"}, t / "left/b.mp4");
  h.lib->restore({key_of(t / "other"), "c.mp4"}, t / "other/c.mp4");
  h.lib->restore({*rules::ids::canonical_folder(unplugged.native()), "d.mp4"}, unplugged / "d.mp4");
  WatchConfig c = fast({t / "lib"});
  c.removed_roots = {t / "left", unplugged};
  h.start(c);
  EXPECT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) {
    return !has_file(f, "b.mp4") && !has_file(f, "d.mp4");
  }));
  // Finished before the checks, so that no later step can still drop one of the files that have to
  // stay.
  h.finish();
  EXPECT_TRUE(has_file(h.lib->files(), "a.mp4"));
  EXPECT_TRUE(has_file(h.lib->files(), "c.mp4"));
}

TEST(WatchPipeline, StopsPromptlyAndDropsItsWatchers) {
  TempDir t;
  // Fifty folders give the first listing some work, so the stop may land in the middle of it.
  for (int i = 0; i < 50; ++i) t.write_file("lib/d" + std::to_string(i) + "/f.mp4", "x");
  auto backend = std::make_shared<ScriptedBackend>();
  Harness h(backend);
  h.start(fast({t / "lib"}));
  ASSERT_TRUE(h.lib->wait_for([&](const Files&, const Batches&) { return backend->live() == 1; }));
  h.stop.stop();
  // Far below the hour-long periods: the stop has to wake the run from its waits instead of
  // letting them elapse.
  ASSERT_EQ(h.done.wait_for(2s), std::future_status::ready);
  // Being stopped is a normal end, so the result holds no error. get() also leaves the future
  // invalid, and the destructor then skips it.
  EXPECT_TRUE(h.done.get().has_value());
  // By the time the run has ended, its watchers are gone too.
  EXPECT_EQ(backend->live(), 0u);
}

TEST(WatchPipeline, AFileCopiedInChunksSettlesAfterTheSettleTime) {
  TempDir t;
  t.make_dir("lib");
  constexpr auto kSettle = 1'000ms;
  Harness h(std::make_shared<InotifyBackend>(std::make_shared<OsFileSystem>()), kSettle.count());
  h.start(fast({t / "lib"}));
  h.start_settle(50ms);
  // The empty root fails its first listing (and sends nothing); the watch runs all the same.
  ASSERT_TRUE(wait_statuses(h, [](const auto& s) { return first_is(s, FolderState::Failed); }));

  const fs::path film = t / "lib/film.mp4";
  std::ofstream out(film, std::ios::binary);
  const auto started = std::chrono::steady_clock::now();
  constexpr int kChunks = 8;
  for (int i = 0; i < kChunks; ++i) {
    out << std::string(4096, 'x') << std::flush;
    // Distinct times, as a slow copy gives.
    timespec times[2]{{0, UTIME_OMIT}, {1'600'000'000 + i, 0}};
    // The modification time moves on by one second per chunk, so each chunk changes both the size
    // and the time. UTIME_OMIT leaves the access time alone.
    utimensat(AT_FDCWD, film.c_str(), times, 0);
    std::this_thread::sleep_for(100ms);
    // The seventh chunk: about 700 ms have passed since the first, which is beyond the debounce's
    // ceiling.
    if (i == 6) {
      // Hints without pause reach the library at the debounce's ceiling (500 ms here).
      const auto asked = std::chrono::steady_clock::now();
      ASSERT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) { return f.size() == 1; }));
      // Unless the machine stalled for the settle time, the growing file cannot be ready.
      if (std::chrono::steady_clock::now() - asked < kSettle / 2) {
        EXPECT_FALSE(h.lib->files().begin()->second.ready) << "settling while it grows";
      }
    }
  }
  out.close();
  ASSERT_TRUE(h.lib->wait_for(
      [](const Files& f, const Batches&) { return f.size() == 1 && f.begin()->second.ready; }));
  // Each of the eight chunks is followed by a 100 ms sleep, so the last is written no sooner than
  // 700 ms after the start. Settling takes another 1000 ms, which makes 1700 ms the least
  // possible.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms + kSettle);  // chunks + settle
  EXPECT_EQ(h.lib->files().begin()->second.size, kChunks * 4096u);
}

// The real library model behind the watch: a file is ready no sooner than the settle time
// after the last change the watch can see, whether it was written or renamed into place.
TEST(WatchPipeline, ANewOrRenamedFileIsReadyOnlyAfterTheSettleTimeInTheLibrary) {
  TempDir t;
  t.make_dir("lib");
  constexpr auto kSettle = 1'000ms;
  library::LibraryConfig config;
  config.cache_dir = t / "cache";
  config.settle_ms = kSettle.count();
  // The files hold filler bytes and no video, so thumbnails and VR detection are switched off.
  config.thumbnails = false;
  config.detect_vr_content = false;
  auto clock = SystemClock::make();
  auto hub = library::LibraryHub::make(std::make_unique<library::LibraryModel>(config), clock,
                                       std::make_shared<core::testing::RecordingEventSink>());
  Harness h(std::make_shared<InotifyBackend>(std::make_shared<OsFileSystem>()));
  // Replaces the harness's FakeLibrary before the start, so h.lib receives nothing here and the
  // test has to ask the hub. The hub and the watch also share one clock, which makes their times
  // comparable.
  h.deps.hub = std::make_shared<HubWatchSink>(hub);
  h.deps.clock = clock;
  h.start(fast({t / "lib"}));
  h.start_settle(50ms);
  ASSERT_TRUE(wait_statuses(h, [](const auto& s) { return first_is(s, FolderState::Failed); }));

  // The file's state in the model, once it is tracked.
  const auto state_of = [&](std::string_view name) -> std::optional<library::FileState> {
    // No value means either that the hub returned nothing or that the name is not among its files.
    auto files = hub->persisted_since(0);
    if (!files) return std::nullopt;
    for (const library::PersistedFile& f : files->second.files) {
      if (f.key.name == name) return f.state;
    }
    return std::nullopt;
  };
  // Returns the time from `from` to the first look that finds the file ready. Looking only every 5
  // ms can lengthen that time but not shorten it, so a lower bound stays meaningful. After 10 s it
  // records a failure and returns zero, which fails the caller's comparison too.
  const auto ready_after = [&](std::string_view name, std::chrono::steady_clock::time_point from) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (state_of(name) != library::FileState::Ready) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << name << " never became ready";
        return std::chrono::steady_clock::duration::zero();
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::chrono::steady_clock::now() - from;
  };
  // The model counts whole milliseconds.
  constexpr auto kAtLeast = kSettle - 1ms;

  std::chrono::steady_clock::time_point written;
  {
    std::ofstream out(t / "lib/film.mp4", std::ios::binary);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) std::this_thread::sleep_for(150ms);
      out << std::string(4096, 'x') << std::flush;
      // Overwritten by each chunk, so the wait is measured from the last of the four.
      written = std::chrono::steady_clock::now();
    }
  }
  EXPECT_GE(ready_after("film.mp4", written), kAtLeast);

  // The file was ready under its old name, and a rename changes neither size nor modification
  // time. It must still settle anew under the new name, and the old entry must go.
  fs::rename(t / "lib/film.mp4", t / "lib/moved.mp4");
  const auto renamed = std::chrono::steady_clock::now();
  EXPECT_GE(ready_after("moved.mp4", renamed), kAtLeast);
  EXPECT_EQ(state_of("film.mp4"), std::nullopt);

  // Moved in from outside the library, with an old modification time.
  t.write_file("elsewhere/old.mp4", std::string(8192, 'y'));
  // The modification time lies years back, so a file judged by its age would be ready at once.
  // What counts is when it came into the library.
  timespec times[2]{{0, UTIME_OMIT}, {1'500'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (t / "elsewhere/old.mp4").c_str(), times, 0), 0);
  fs::rename(t / "elsewhere/old.mp4", t / "lib/old.mp4");
  const auto moved_in = std::chrono::steady_clock::now();
  EXPECT_GE(ready_after("old.mp4", moved_in), kAtLeast);
  h.finish();
}

TEST(WatchPipeline, AFailingFileSystemTaskIsLoggedAndSkipped) {
  TempDir t;
  t.write_file("lib/a.mp4", "x");
  CapturedLog log;
  Harness h(std::make_shared<ScriptedBackend>());
  h.lib->throw_on_tracked(true);  // the ghost check's step throws
  WatchConfig c = fast({t / "lib"});
  // A removed root gives the ghost check something to look for, and with it a reason to ask for
  // the tracked files.
  c.removed_roots = {t / "old"};
  h.start(c);
  // The listing arrives all the same: a step that throws ends neither the run nor the work of the
  // others.
  EXPECT_TRUE(h.lib->wait_for([](const Files& f, const Batches&) { return has_file(f, "a.mp4"); }));
  h.finish();
  EXPECT_NE(log.text().find("error a file-system task of the library failed error=the model broke"),
            std::string::npos)
      << log.text();
}

TEST(SettleInputs, MeasuresFilesDiscsAndGoneFiles) {
  TempDir t;
  const fs::path file = t.write_file("lib/a.mp4", "abc");
  t.make_dir("lib/now-a-folder.mp4");
  t.write_file("lib/Disc/bdmv/INDEX.BDMV", "INDX0200");
  t.make_dir("lib/Broken/BDMV");
  const OsFileSystem os;
  const std::string k = "/k";
  // Seven candidates give six results. The folder of gone.mp4 is there, so the file is reported as
  // gone; the folder of far.mp4 is not, so nothing can be said about that file. A disc is measured
  // through its folder, while its key carries a .bdmv name.
  const std::vector<SettleCandidate> candidates{
      {{k, "a.mp4"}, file, false},
      {{k, "a.mp4"}, file, true},
      {{k, "now-a-folder.mp4"}, t / "lib/now-a-folder.mp4", true},
      {{k, "gone.mp4"}, t / "lib/gone.mp4", true},
      {{k, "far.mp4"}, t / "unplugged/far.mp4", true},
      {{k, "Disc.bdmv"}, t / "lib/Disc", true},
      {{k, "Broken.bdmv"}, t / "lib/Broken", true},
  };
  const auto out = settle_inputs(os, candidates);
  ASSERT_EQ(out.size(), 6u);  // nothing for the file whose folder is unreachable
  // std::get throws if the observation is of another kind, so each use also checks that.
  auto check = [&](std::size_t i) { return std::get<library::SettleChecked>(out[i]); };
  ASSERT_TRUE(check(0).stat);
  EXPECT_EQ(check(0).stat->size, 3u);
  EXPECT_FALSE(check(0).released);
  EXPECT_TRUE(check(1).released);
  // The path still exists but is a folder now, which counts as the file being gone.
  EXPECT_FALSE(check(2).stat);
  EXPECT_FALSE(check(3).stat);
  EXPECT_EQ(check(3).key.name, "gone.mp4");
  // far.mp4 has no result, so index 4 is Disc and 5 is Broken, whose BDMV folder holds no index
  // file.
  ASSERT_TRUE(check(4).stat);  // the disc, in whatever letter case it has
  EXPECT_TRUE(check(4).released);
  EXPECT_FALSE(check(5).stat);
}

TEST(WatchPipeline, ABatchTheLibraryRefusesIsLogged) {
  TempDir t;
  t.write_file("lib/a.mp4", "x");
  CapturedLog log;
  Harness h(std::make_shared<ScriptedBackend>());
  h.lib->refuse(true);
  h.start(fast({t / "lib"}));
  // The status tells how the listing of the folder went, so it is Scanned even though the library
  // refused the batch.
  ASSERT_TRUE(wait_statuses(h, [](const auto& s) { return first_is(s, FolderState::Scanned); }));
  h.finish();
  EXPECT_NE(log.text().find("warning the library did not take a listing error=state file: refused"),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace keel::core::watch
