#include "keel/gui/backend/host_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "keel/core/testing/captured_log.hpp"

namespace keel::gui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds a thread until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(HostRuntime, RunsOnItsOwnThreadsAndJoinsThemAll) {
  HostRuntime runtime;
  EXPECT_FALSE(runtime.on_runtime_thread());
  auto on_worker =
      asio::post(runtime.executor(), asio::use_future([&] { return runtime.on_runtime_thread(); }));
  auto on_pool =
      asio::post(runtime.blocking(), asio::use_future([&] { return runtime.on_runtime_thread(); }));
  EXPECT_TRUE(on_worker.get());
  EXPECT_TRUE(on_pool.get());
  // Each connection loop is one runtime thread of its own.
  const auto loops = runtime.connection_loops();
  ASSERT_EQ(loops.size(), HostRuntime::kConnectionLoops);
  std::set<std::thread::id> loop_threads;
  for (const auto& loop : loops) {
    for (int i = 0; i < 3; ++i) {
      auto where =
          asio::post(loop, asio::use_future([&] {
                       return std::pair(runtime.on_runtime_thread(), std::this_thread::get_id());
                     }));
      const auto [inside, id] = where.get();
      EXPECT_TRUE(inside);
      loop_threads.insert(id);
    }
  }
  EXPECT_EQ(loop_threads.size(), HostRuntime::kConnectionLoops);
  EXPECT_TRUE(runtime.stop(100ms));
  EXPECT_TRUE(runtime.stop(0ms));  // once is enough
}

TEST(HostRuntime, StopLetsTheWorkLeftOnEveryLoopFinishWithinTheGrace) {
  HostRuntime runtime;
  // Each loop's work goes on in a second step, posted when the first ends: a stop that did not
  // wait for the loops would drop it.
  auto finished = std::make_shared<std::atomic<std::size_t>>(0);
  for (const auto& loop : runtime.connection_loops()) {
    asio::post(loop, [loop, finished] {
      std::this_thread::sleep_for(50ms);
      asio::post(loop, [finished] { ++*finished; });
    });
  }
  EXPECT_TRUE(runtime.stop(5s));
  EXPECT_EQ(finished->load(), HostRuntime::kConnectionLoops);
}

TEST(HostRuntime, AThreadThatDoesNotEndIsLeftRunningWithItsContext) {
  auto gate = std::make_shared<Gate>();
  auto ran_on = std::make_shared<std::atomic<int>>(0);
  core::testing::CapturedLog log;
  {
    HostRuntime runtime;
    auto entered = std::make_shared<std::promise<void>>();
    asio::post(runtime.blocking(), [gate, entered, ran_on] {
      entered->set_value();
      gate->wait();
      ++*ran_on;
    });
    entered->get_future().wait();
    EXPECT_FALSE(runtime.stop(0ms, 100ms));
    EXPECT_FALSE(runtime.stop(0ms));
  }  // destroyed with the thread still inside its context
  EXPECT_NE(log.text().find("runtime threads did not stop in time"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("threads=1"), std::string::npos) << log.text();
  // The left thread finishes its work inside the context that was kept for it.
  gate->open();
  for (int i = 0; i < 500 && ran_on->load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran_on->load(), 1);
}

}  // namespace
}  // namespace keel::gui
