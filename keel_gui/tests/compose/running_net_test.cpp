/*
 * Starts the composed application on a real io_context and thread pool, then shuts it down and
 * looks at the log, the state files and the job queue. Two tests swap one part of a started
 * Running for a version that will not stop, to show that its stage ends at its time limit and the
 * later write still happens. Two more check that bad settings or an unreadable state file make the
 * start fail. The fixture's threads run the coroutines while the test thread blocks on their
 * futures.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "keel/core/json.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/tool_stubs.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/compose/running.hpp"
#include "keel/server/engine.hpp"

namespace keel::gui {
namespace {

using core::testing::free_port;
using core::testing::slurp;

namespace asio = boost::asio;
namespace fs = std::filesystem;

using namespace std::chrono_literals;

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A server whose engine never answers: its shutdown waits for ever.
struct HungServer {
  // The receiver is kept alive but nothing reads from it, so a command sent through the handle
  // gets no reply.
  HungServer() {
    auto queue = server::make_command_queue();
    receiver.emplace(std::move(queue.second));
    handle = std::make_shared<server::ServerHandle>(server::ServerHandle::from_parts(
        {status.subscribe(), nullptr, nullptr, settings_tx, std::move(queue.first)}));
  }
  std::shared_ptr<server::SettingsSender> settings_tx = std::make_shared<server::SettingsSender>(
      std::make_shared<const core::Settings>(core::Settings{}));
  // Nothing sends on this after construction, so a subscriber sees no change from the initial
  // status.
  core::WatchSender<server::ServerStatus> status{server::ServerStatus{}};
  std::optional<server::CommandReceiver> receiver;
  std::shared_ptr<server::ServerHandle> handle;
};

// A job that never looks at its stop signal and whose end, once the queue gives up on it,
// hangs in the result hand-over until the test lets it go.
class StuckJob final : public jobs::JobExecutor, public jobs::JobResultSink {
 public:
  core::library::JobKind kind() const override { return core::library::JobKind::Probe; }
  asio::awaitable<core::library::JobOutcome> execute(const core::library::JobRequest&,
                                                     jobs::ProgressReporter&,
                                                     const jobs::JobStop&) override {
    // Tells the test thread that the job has really begun; it is atomic because the two run on
    // different threads.
    running = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Checks the flag every 5 ms through a timer, which leaves the io thread free between checks,
    // unlike the wait in finished().
    while (!released()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return core::library::JobOutcome{core::library::JobOutcome::Cancelled{}};
  }
  void started(const core::library::JobRequest&) override {}
  void progress(const core::library::JobRequest&, float) override {}
  // Blocks the calling thread itself, not just a coroutine, until release().
  void finished(const core::library::JobRequest&, const core::library::JobOutcome&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  // Ends both waits, the loop in execute() and the one in finished(). The flag changes under the
  // mutex, so a thread about to wait cannot miss the notification.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool released() {
    std::lock_guard lock(mu_);
    return released_;
  }
  std::atomic<bool> running{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

core::library::JobRequest probe_request() {
  const auto part = *core::dto::PartId::from_hash16("aaaaaaaaaaaaaaab");
  return core::library::JobRequest{core::library::ProbeJob{},
                                   *core::dto::ItemId::from_hash16("aaaaaaaaaaaaaaab"),
                                   part,
                                   "/media/stuck.mkv",
                                   "stuck.mkv",
                                   100,
                                   1000,
                                   1};
}

class RunningTest : public ::testing::Test {
 protected:
  RunningTest() {
    // With two threads, one held up in StuckJob::finished leaves the other to run the shutdown.
    // The members are already built when this body runs, so the work guard keeps run() from
    // returning while there is nothing to do.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    core::testing::write_version_stubs(dir);
    settings.network.port = free_port();
    settings.network.advertise_bonjour = false;
    settings.tools.ffmpeg_path = dir / "bin/ffmpeg";
    settings.tools.ffprobe_path = dir / "bin/ffprobe";
  }
  // run() returns only after the guard is gone and the remaining work has ended, so a coroutine
  // left pending by a test would make the join wait. The threads must be joined here, since
  // destroying a joinable std::thread terminates the program.
  ~RunningTest() override {
    work.reset();
    for (auto& t : threads) t.join();
    pool.join();
  }

  tl::expected<std::shared_ptr<Running>, ComposeError> start(core::Settings s) {
    ComposeInputs inputs{core::AppPaths::below_home(dir.path()), "Test PC", nullptr,
                         io.get_executor(), pool.get_executor()};
    // The lambda captures nothing and takes its arguments by value, so the coroutine owns them
    // after the lambda object is gone.
    auto wrapped = [](ComposeInputs in, core::Settings s)
        -> asio::awaitable<std::optional<tl::expected<std::shared_ptr<Running>, ComposeError>>> {
      co_return co_await Running::start(std::move(in), std::move(s));
    };
    return *asio::co_spawn(io, wrapped(std::move(inputs), std::move(s)), asio::use_future).get();
  }

  // Blocks until the coroutine has ended, so it must not be called from an io thread. An exception
  // thrown in the coroutine comes out of get().
  std::optional<std::string> shutdown(std::shared_ptr<Running> r, ShutdownLimits limits = {}) {
    return asio::co_spawn(io, Running::shutdown(std::move(r), limits), asio::use_future).get();
  }

  fs::path data() const { return core::AppPaths::below_home(dir.path()).data_dir; }

  // Both state files are there and read as JSON objects.
  void expect_state_files() {
    for (const char* name : {"library.json", "user.json"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(fs::exists(data() / name));
      const auto parsed = core::json::parse(slurp(data() / name));
      ASSERT_TRUE(parsed.has_value());
      EXPECT_TRUE(parsed->is_object());
    }
  }

  // A change to each state file, so that the last stage has both to write.
  void change_the_state(Running& r) {
    const auto media = dir / "media";
    core::library::FileSeen seen;
    // The film is only reported to the hub; no such file is created here.
    seen.key = {media.string(), "film.mp4"};
    seen.path = media / "film.mp4";
    seen.size = 1'000;
    seen.mtime_ms = 1'000;
    ASSERT_TRUE(r.hub->apply(core::library::Observation(std::move(seen))));
    const auto item = core::dto::ItemId::parse("i_aaaaaaaaaaaaaaaa").value();
    ASSERT_TRUE(
        r.hub->apply(core::library::Observation(core::library::SetFavorite{item.text(), true})));
  }

  core::testing::TempDir dir;
  core::Settings settings;
  asio::io_context io;
  // Built from io, so it has to be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool pool{4};
};

TEST_F(RunningTest, ComposesEveryPartAndShutsDownInStages) {
  auto running = start(settings);
  ASSERT_TRUE(running) << running.error().text;
  auto& r = **running;
  std::vector<std::string_view> names;
  for (const auto& t : r.settings_targets()) names.push_back(t->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"server", "library", "jobs"}));
  EXPECT_EQ(r.server->status().address->port(), settings.network.port);
  EXPECT_EQ(*r.tools.ffmpeg.path, dir / "bin/ffmpeg");
  EXPECT_EQ(r.cache->limit(), Running::kCacheLimit);
  EXPECT_FALSE(r.gate->streaming());
  EXPECT_TRUE(r.gone(dir / "nothing-here"));
  EXPECT_FALSE(r.gone(dir / "bin/ffmpeg"));

  // A change to the user state is written by the last stage.
  ASSERT_TRUE(r.hub->apply(core::library::Observation(
      core::library::SetFavorite{"i_aaaaaaaaaaaaaaaa", true})));
  // Captured only from here on, so the messages of the start do not count.
  core::testing::CapturedLog log;
  // Receives a copy of the shared pointer, so r stays valid for the checks below.
  EXPECT_EQ(shutdown(*running), std::nullopt);
  EXPECT_TRUE(fs::exists(core::AppPaths::below_home(dir.path()).data_dir / "user.json"));
  EXPECT_EQ(log.text().find("shutdown stage failed"), std::string::npos) << log.text();
  EXPECT_EQ(r.server->status().state.kind, server::ServerState::Kind::Stopped);
  EXPECT_TRUE(r.jobs->queue()->closed());
}

TEST_F(RunningTest, AHungServerStageEndsAtItsCeilingAndTheStateIsStillWritten) {
  auto running = start(settings);
  ASSERT_TRUE(running) << running.error().text;
  auto& r = **running;
  change_the_state(r);
  // Kept because the next lines replace it in r, and the shutdown will then see only the hung one.
  const auto real_server = r.server;
  HungServer hung;
  r.server = hung.handle;

  core::testing::CapturedLog log;
  // The server stage uses up the whole deadline: the write still gets its second.
  ShutdownLimits limits;
  limits.server = 200ms;
  // Equal to the server limit, so a server stage that takes its full 200 ms leaves 0 ms of the
  // overall time to the stages after it.
  limits.overall = 200ms;
  // The hung server never ends: a shutdown without its ceiling would hang here.
  EXPECT_EQ(shutdown(*running, limits), std::nullopt);
  EXPECT_EQ(count_of(log.text(), "the server did not stop in time at shutdown"), 1u) << log.text();
  EXPECT_EQ(log.text().find("shutdown stage failed"), std::string::npos) << log.text();
  expect_state_files();
  // The queue is closed even though the overall time was already used up.
  EXPECT_TRUE(r.jobs->queue()->closed());

  // The real server is still running, because the shutdown stopped only its replacement. It has to
  // end before the fixture joins the io threads.
  asio::co_spawn(io, real_server->shutdown(), asio::use_future).get();
}

TEST_F(RunningTest, AJobThatIgnoresItsStopGivesOneWarningAndTheStateIsWritten) {
  auto running = start(settings);
  ASSERT_TRUE(running) << running.error().text;
  auto& r = **running;
  change_the_state(r);
  // The composed jobs make way for a queue holding the one stuck job.
  r.jobs->queue()->close();
  auto stuck = std::make_shared<StuckJob>();
  // The same object is the only executor and the result sink, so it can hold up both the run and
  // the hand-over.
  auto queue = jobs::JobQueue::create({}, {stuck}, stuck, nullptr, r.clock, io.get_executor());
  queue->start_dispatcher();
  r.jobs = std::make_shared<jobs::JobSystem>(jobs::tools::LocatorEnv{}, nullptr, nullptr, queue,
                                             core::ToolSettings{}, pool.get_executor());
  ASSERT_EQ(queue->enqueue(probe_request()), core::library::EnqueueResult::Queued);
  // Waits up to 500 times 10 ms, about 5 s. The job must be running before the shutdown begins;
  // one still queued would not test the limit on running jobs.
  for (int i = 0; i < 500 && !stuck->running; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stuck->running);

  core::testing::CapturedLog log;
  ShutdownLimits limits;
  // Only the jobs stage gets a shorter limit; the others keep their defaults.
  limits.jobs = 400ms;
  EXPECT_EQ(shutdown(*running, limits), std::nullopt);
  EXPECT_EQ(count_of(log.text(), "some jobs did not stop within the shutdown grace period"), 1u)
      << log.text();
  EXPECT_EQ(log.text().find("shutdown stage failed"), std::string::npos) << log.text();
  expect_state_files();
  // Comes after the file checks, which proves that the write did not wait for the job.
  stuck->release();
  // Gives the job up to about 5 s to leave the queue, so that nothing of it is still active when
  // the fixture is torn down.
  for (int i = 0; i < 500 && queue->active() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queue->active(), 0u);
}

TEST_F(RunningTest, InvalidSettingsStartNothing) {
  auto bad = settings;
  // Above the upper limit of 16, which the expected message names.
  bad.jobs.max_probe = 20;
  auto running = start(bad);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().kind, ComposeError::Kind::Core);
  EXPECT_EQ(running.error().text, "invalid settings: jobs.max_probe: 20 is outside 1..=16");
  // The settings are refused before the start has written its server_id file.
  EXPECT_FALSE(fs::exists(core::AppPaths::below_home(dir.path()).data_dir / "server_id"));
}

TEST_F(RunningTest, AStateFileOfANewerVersionFailsTheComposition) {
  const auto data = core::AppPaths::below_home(dir.path()).data_dir;
  // Has to be in place before the start, which reads it.
  dir.write_file(data / "user.json", R"({"schema":7,"rules_version":2})");
  auto running = start(settings);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().kind, ComposeError::Kind::Core);
  EXPECT_TRUE(running.error().text.starts_with("state file: ")) << running.error().text;
  // Nothing listens: the server was never started.
  asio::io_context probe;
  asio::ip::tcp::socket s(probe);
  boost::system::error_code ec;
  // This overload reports a refused connection through ec and does not throw, so a set ec is the
  // expected result.
  s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), settings.network.port), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace keel::gui
