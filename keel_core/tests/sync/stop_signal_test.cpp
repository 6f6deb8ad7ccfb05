#include "keel/core/sync/stop_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "keel/core/sync/race.hpp"

namespace asio = boost::asio;
using keel::core::StopSignal;

namespace {

// A safety net only: a wait that never completes keeps its runtime busy, and the test then
// fails here instead of hanging.
constexpr auto kNet = std::chrono::seconds(30);

asio::awaitable<void> wait_then_count(StopSignal sig, std::atomic<int>& done) {
  co_await sig.wait();
  done.fetch_add(1);
}

TEST(StopSignal, AlreadyStoppedCompletesAtOnce) {
  StopSignal sig;
  sig.stop();
  sig.stop();  // idempotent
  EXPECT_TRUE(sig.is_stopped());
  asio::io_context io;
  std::atomic<int> done{0};
  asio::co_spawn(io, wait_then_count(sig, done), asio::detached);
  // One handler: starting the coroutine runs it to its end without suspending.
  EXPECT_EQ(io.run_one(), 1u);
  EXPECT_EQ(done.load(), 1);
}

TEST(StopSignal, WaitBeforeStopCompletesAfter) {
  StopSignal sig;
  asio::io_context io;
  std::atomic<int> done{0};
  asio::co_spawn(io, wait_then_count(sig, done), asio::detached);
  io.poll();
  EXPECT_EQ(done.load(), 0);
  EXPECT_FALSE(sig.is_stopped());
  // The pending wait counts as work: a runtime whose only task waits does not stop.
  EXPECT_FALSE(io.stopped());
  // stop() from a thread that runs no executor.
  std::thread([sig] { sig.stop(); }).join();
  io.run_for(kNet);
  EXPECT_EQ(done.load(), 1);
  EXPECT_TRUE(io.stopped());
}

TEST(StopSignal, SeveralWaitersOnCopies) {
  StopSignal sig;
  asio::thread_pool pool(4);
  std::atomic<int> done{0};
  constexpr int kWaiters = 64;
  for (int i = 0; i < kWaiters; ++i) {
    StopSignal copy = sig;
    if (i % 2 == 0) {
      asio::co_spawn(asio::make_strand(pool), wait_then_count(copy, done), asio::detached);
    } else {
      asio::co_spawn(pool, wait_then_count(copy, done), asio::detached);
    }
  }
  sig.stop();
  pool.join();
  EXPECT_EQ(done.load(), kWaiters);
}

TEST(StopSignal, LosingSideOfSelectionIsUnregistered) {
  StopSignal sig;
  asio::io_context io;
  int timer_won = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
        auto r = co_await keel::core::first_of(sig.wait(), t.async_wait(asio::use_awaitable));
        timer_won = static_cast<int>(r.index());
      },
      asio::detached);
  io.run_for(kNet);
  EXPECT_EQ(timer_won, 1);
  // run() returned: the cancelled wait released its hold on the runtime.
  EXPECT_TRUE(io.stopped());
  sig.stop();  // nothing left to wake
}

TEST(StopSignal, StopWinsSelection) {
  StopSignal sig;
  asio::io_context io;
  int index = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto r = co_await keel::core::first_of(sig.wait(), t.async_wait(asio::use_awaitable));
        index = static_cast<int>(r.index());
      },
      asio::detached);
  io.poll();
  sig.stop();
  io.run_for(kNet);
  EXPECT_EQ(index, 0);
}

TEST(StopSignal, CallbackToken) {
  StopSignal sig;
  asio::io_context io;
  boost::system::error_code got = asio::error::would_block;
  sig.async_wait(io.get_executor(), [&](boost::system::error_code ec) { got = ec; });
  EXPECT_EQ(io.poll(), 0u);
  sig.stop();
  io.run_for(kNet);
  EXPECT_FALSE(got);
}

TEST(StopSignal, RuntimeGoneBeforeStop) {
  StopSignal sig;
  std::atomic<int> done{0};
  {
    asio::io_context io;
    asio::co_spawn(io, wait_then_count(sig, done), asio::detached);
    io.poll();
  }
  // The pending wait went with its runtime; stopping afterwards touches nothing that is gone.
  sig.stop();
  EXPECT_EQ(done.load(), 0);
}

}  // namespace
