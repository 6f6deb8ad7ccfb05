#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "keel/core/testing/waiting.hpp"
#include "keel/gui/tasks/loops.hpp"

namespace keel::gui::tasks {
namespace {

using namespace std::chrono_literals;

class PumpTest : public ::testing::Test {
 protected:
  PumpTest() {
    running->events = events;
    thread = std::thread([this] { io.run(); });
  }
  ~PumpTest() override {
    work.reset();
    shared->pump_stop().stop();
    thread.join();
  }

  void start(std::chrono::milliseconds pause = 100ms) {
    boost::asio::co_spawn(io, pump_events(shared, running, pause),
                          [this](std::exception_ptr) { ended = true; });
    // The pump subscribes on its first step.
    while (events->subscriber_count() == 0) std::this_thread::sleep_for(1ms);
  }

  std::shared_ptr<core::EventBus> events = core::EventBus::make();
  std::shared_ptr<Running> running = std::make_shared<Running>();
  std::atomic<int> repaints{0};
  std::shared_ptr<HostShared> shared = std::make_shared<HostShared>(
      core::AppPaths::below_home("/h"), std::make_shared<core::Settings>(), [this] { ++repaints; });
  std::atomic<bool> ended{false};
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

TEST_F(PumpTest, ABurstWakesTheWindowAboutTenTimesASecond) {
  start();
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    events->emit(core::BusEvent::Library{static_cast<std::uint64_t>(i)});
    if (i % 100 == 0) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1s - (std::chrono::steady_clock::now() - begin));
  const int woken = repaints.load();
  // At most one wake per pause of the time that really passed: a loaded machine can take longer
  // than the second over the burst.
  const auto passed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(woken, 3);
  EXPECT_LE(woken, passed / 100ms + 2) << std::chrono::duration<double>(passed).count() << " s";
  EXPECT_FALSE(ended);
}

// A backlog is taken at once, not one event per rest for as long as it lasts after the work
// has ended (waking the window each time).
TEST_F(PumpTest, AWaitingBacklogIsTakenAtOnce) {
  start(100ms);
  for (int i = 0; i < 400; ++i)
    events->emit(core::BusEvent::Library{static_cast<std::uint64_t>(i)});
  events->emit(core::BusEvent::ServerStateChanged{core::ServerState::failed("the last one")});
  events->emit(core::BusEvent::Bye{});
  // Read one at a time, 400 events at a rest of 100 ms each would take 40 s to reach the bye.
  ASSERT_TRUE(core::testing::eventually([&] { return ended.load(); }));
  EXPECT_EQ(shared->notices().list(), (std::vector<Notice>{{"the last one", NoticeKind::Error}}));
}

TEST_F(PumpTest, AFailedServerBecomesANoticeAndByeEndsThePump) {
  start(1ms);
  events->emit(core::BusEvent::ServerStateChanged{core::ServerState{}});
  events->emit(core::BusEvent::ServerStateChanged{
      core::ServerState::failed("Could not listen on TCP port 47800")});
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (shared->notices().list().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(shared->notices().list(),
            (std::vector<Notice>{{"Could not listen on TCP port 47800", NoticeKind::Error}}));
  events->emit(core::BusEvent::Bye{});
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended);
  EXPECT_EQ(events->subscriber_count(), 0U);
}

TEST_F(PumpTest, TheStopSignalEndsItToo) {
  start();
  shared->pump_stop().stop();
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace keel::gui::tasks

namespace keel::gui::tasks {
namespace {

// Counts the refreshes; Plex reports a pending code while `pending` is set.
class CountingSources final : public SourceClients {
 public:
  std::atomic<int> plex_calls{0};
  std::atomic<int> jellyfin_calls{0};
  std::atomic<bool> pending{true};
  boost::asio::awaitable<SourceStatus> refresh_plex() override {
    ++plex_calls;
    SourceStatus s;
    s.view = core::json::Value{{"linked", !pending.load()}};
    if (pending) s.pending_code = "ABCD";
    co_return s;
  }
  boost::asio::awaitable<SourceStatus> refresh_jellyfin() override {
    ++jellyfin_calls;
    co_return SourceStatus{};
  }
};

TEST_F(PumpTest, SourcesRefreshQuicklyWhileACodeIsPendingAndWhenAsked) {
  auto sources = std::make_shared<CountingSources>();
  boost::asio::co_spawn(io, watch_sources(shared, sources, 20ms, 10s), boost::asio::detached);
  const auto wait_for = [](auto pred) {
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return pred();
  };
  ASSERT_TRUE(wait_for([&] { return sources->plex_calls >= 3; }));
  EXPECT_EQ(shared->sources().plex->pending_code, "ABCD");
  EXPECT_EQ(shared->sources().jellyfin, SourceStatus{});

  sources->pending = false;
  ASSERT_TRUE(
      wait_for([&] { return shared->sources().plex && !shared->sources().plex->pending_code; }));
  const int settled = sources->plex_calls;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sources->plex_calls, settled);  // resting 10 s now

  shared->sources_refresh().send(1);
  EXPECT_TRUE(wait_for([&] { return sources->plex_calls == settled + 1; }));
  // The two refreshes of a round run side by side: Jellyfin's may count a moment after Plex's.
  EXPECT_TRUE(wait_for([&] { return sources->jellyfin_calls == settled + 1; }))
      << sources->jellyfin_calls.load();
  EXPECT_EQ(sources->plex_calls.load(), settled + 1);
}

}  // namespace
}  // namespace keel::gui::tasks
