/*
 * Checks a coroutine mutex through its guards: exclusion, arrival-order hand-over, cancellation of
 * a waiter and a hand-over that is lost. The queueing cases take the mutex with try_lock, park
 * coroutines in lock() by polling an io_context, then drop the guard and see who gets it. There
 * the order of poll, reset and run decides what is tested, while the thread-pool case tests
 * exclusion in parallel.
 */
#include "keel/core/sync/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace keel::core {
namespace {

TEST(AsyncMutex, TryLockIsExclusiveUntilTheGuardGoes) {
  AsyncMutex mu;
  auto g = mu.try_lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(mu.is_locked());
  EXPECT_FALSE(mu.try_lock());
  g->unlock();
  EXPECT_FALSE(mu.is_locked());
  EXPECT_TRUE(mu.try_lock());  // a temporary guard, released at once
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mu;
  auto held = mu.try_lock();
  std::string order;
  for (char name : std::string("bcd")) {
    asio::co_spawn(
        io,
        [&, name]() -> asio::awaitable<void> {
          auto g = co_await mu.lock();
          order.push_back(name);
          co_await asio::post(io, asio::use_awaitable);  // hold it across a suspension
        },
        asio::detached);
    // Polling after each spawn parks that coroutine in lock() before the next one starts, which
    // fixes the arrival order as b, c, d.
    io.poll();
  }
  EXPECT_EQ(order, "");
  // A newcomer may not jump the queue while waiters exist.
  held.reset();
  // io has not run since the reset, so b has not resumed yet; the refusal has to come from the
  // mutex itself.
  EXPECT_FALSE(mu.try_lock());
  io.run();
  EXPECT_EQ(order, "bcd");
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutex, ACancelledWaiterDoesNotTakeTheLock) {
  asio::io_context io;
  AsyncMutex mu;
  auto held = mu.try_lock();
  asio::cancellation_signal cancel;
  bool cancelled = false;
  bool later_got_it = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await mu.lock();
        ADD_FAILURE() << "a cancelled wait took the lock";
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { cancelled = !!e; }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await mu.lock();
        later_got_it = true;
      },
      asio::detached);
  // Both coroutines must be suspended in lock() before the emit. The cancelled one arrived first,
  // so the second gets the lock only if the first no longer stands in its way.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(cancelled);
  held.reset();
  io.run();
  EXPECT_TRUE(later_got_it);
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutex, ExcludesTasksOnManyThreads) {
  asio::thread_pool pool(4);
  AsyncMutex mu;
  int counter = 0;  // guarded by mu only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  std::atomic<int> done{0};
  for (int t = 0; t < kTasks; ++t) {
    // Each task has a strand of its own, so the strands do not serialise the tasks against each
    // other; only the mutex does.
    asio::co_spawn(
        asio::make_strand(pool),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto g = co_await mu.lock();
            if (inside.fetch_add(1) != 0) overlap = true;
            const int before = counter;
            // Suspending between the read and the write widens the window: without exclusion two
            // tasks could both read 5 and both store 6, and the total would fall short of 8 * 200
            // = 1600.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = before + 1;
            inside.fetch_sub(1);
          }
          done.fetch_add(1);
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, AHandOverThatNeverRunsLeavesTheMutexToTheNextWaiter) {
  AsyncMutex mu;
  auto held = mu.try_lock();
  asio::io_context live;
  bool later_got_it = false;
  {
    asio::io_context doomed;
    asio::co_spawn(
        doomed,
        [&]() -> asio::awaitable<void> {
          auto g = co_await mu.lock();
          ADD_FAILURE() << "a waiter of a destroyed context ran";
        },
        asio::detached);
    // Queues the doomed waiter ahead of the live one, so that it is first in line at the reset.
    doomed.poll();
    asio::co_spawn(
        live,
        [&]() -> asio::awaitable<void> {
          auto g = co_await mu.lock();
          later_got_it = true;
        },
        asio::detached);
    live.poll();
    held.reset();  // handed to the waiter on `doomed`, whose context never runs it
  }
  // Polled, not run: a lost hand-over would leave the waiter pending for ever.
  while (live.poll() != 0) {
  }
  EXPECT_TRUE(later_got_it);
  EXPECT_FALSE(mu.is_locked());

  // With nobody else waiting, a lost hand-over frees the mutex.
  held = mu.try_lock();
  {
    asio::io_context doomed;
    asio::co_spawn(
        doomed, [&]() -> asio::awaitable<void> { auto g = co_await mu.lock(); }, asio::detached);
    doomed.poll();
    held.reset();
  }
  EXPECT_FALSE(mu.is_locked());
  EXPECT_TRUE(mu.try_lock());
}

}  // namespace
}  // namespace keel::core
