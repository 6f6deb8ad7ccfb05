#include "keel/core/sync/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/sync/stop_signal.hpp"

namespace asio = boost::asio;
using keel::core::all_of;
using keel::core::first_of;
using keel::core::StopSignal;

namespace {

constexpr auto kNet = std::chrono::seconds(60);

asio::awaitable<int> value_after(std::chrono::milliseconds wait, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<int> throw_after(std::chrono::milliseconds wait) {
  co_await sleep_for(wait);
  throw std::runtime_error("boom");
}

// True when `op` throws our runtime_error, alone or first in a multiple_exceptions.
template <class T>
asio::awaitable<bool> first_failure_is_ours(asio::awaitable<T> op) {
  std::exception_ptr failure;
  try {
    co_await std::move(op);
  } catch (const asio::multiple_exceptions& e) {
    failure = e.first_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::runtime_error&) {
    co_return true;
  } catch (...) {
  }
  co_return false;
}

// Runs `body` on `io` with `threads` threads and waits for it, rethrowing what it threw.
template <class Body>
void run_on(asio::io_context& io, int threads, Body body) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run_for(kNet); });
  io.run_for(kNet);
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

TEST(Race, FirstOfGivesTheWinnerAndCancelsTheRest) {
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  run_on(io, 1, [&]() -> asio::awaitable<void> {
    auto won = co_await first_of(value_after(std::chrono::hours(1), 1),
                                 value_after(std::chrono::milliseconds(1), 2),
                                 sleep_for(std::chrono::hours(1)));
    EXPECT_EQ(won.index(), 1u);
    EXPECT_EQ(std::get<1>(won), 2);
  });
  // The hour-long losers were cancelled, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(io.stopped());
}

TEST(Race, FirstOfWaitsPastAFailureAndThrowsWhenAllFail) {
  asio::io_context io;
  run_on(io, 1, [&]() -> asio::awaitable<void> {
    auto won = co_await first_of(throw_after(std::chrono::milliseconds(1)),
                                 value_after(std::chrono::milliseconds(20), 5));
    EXPECT_EQ(won.index(), 1u);
    EXPECT_EQ(std::get<1>(won), 5);
    EXPECT_TRUE(co_await first_failure_is_ours(first_of(
        throw_after(std::chrono::milliseconds(1)), throw_after(std::chrono::milliseconds(2)))));
  });
}

TEST(Race, AllOfKeepsOrderDropsVoidAndStopsAtTheFirstFailure) {
  asio::io_context io;
  run_on(io, 1, [&]() -> asio::awaitable<void> {
    auto [a, b] = co_await all_of(value_after(std::chrono::milliseconds(5), 1),
                                  value_after(std::chrono::milliseconds(1), 2));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    const int only = co_await all_of(sleep_for(std::chrono::milliseconds(1)),
                                     value_after(std::chrono::milliseconds(1), 7));
    EXPECT_EQ(only, 7);
    co_await all_of(sleep_for(std::chrono::milliseconds(1)),
                    sleep_for(std::chrono::milliseconds(2)));
    // The failure cancels the hour-long wait instead of waiting it out.
    EXPECT_TRUE(co_await first_failure_is_ours(
        all_of(throw_after(std::chrono::milliseconds(1)), value_after(std::chrono::hours(1), 3))));
  });
  EXPECT_TRUE(io.stopped());
}

TEST(Race, CallerOnAStrandKeepsIt) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  bool inside = false;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto won = co_await first_of(value_after(std::chrono::milliseconds(1), 1),
                                     sleep_for(std::chrono::hours(1)));
        EXPECT_EQ(won.index(), 0u);
        inside = strand.running_in_this_thread();
      },
      asio::detached);
  io.run_for(kNet);
  EXPECT_TRUE(inside);
}

// Many selections at once on a runtime of several threads, the losing side woken from a thread
// that runs no executor, and the winning side finished by a timer that may fire on any runtime
// thread: the shape that crashed the host inside Asio's parallel group launch. Each task can be
// cancelled from outside (a connected slot), as tasks inside another selection can: the group
// registers its handler in that slot after launching, which is where the race was.
TEST(Race, ManySelectionsOnManyThreads) {
  constexpr int kTasks = 64;
  constexpr int kRounds = 1000;
  asio::io_context io;
  asio::thread_pool outside(2);
  std::atomic<int> finished{0};
  std::vector<asio::cancellation_signal> cancels(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            StopSignal sig;
            asio::post(outside, [sig] { sig.stop(); });
            asio::steady_timer t(co_await asio::this_coro::executor,
                                 std::chrono::microseconds(round % 3));
            auto won = co_await first_of(t.async_wait(asio::use_awaitable), sig.wait());
            EXPECT_LT(won.index(), 2u);
            // Both finish at once, on whichever runtime thread is free.
            auto ex = co_await asio::this_coro::executor;
            auto quick = co_await first_of(asio::post(ex, asio::use_awaitable),
                                           asio::post(ex, asio::use_awaitable));
            EXPECT_LT(quick.index(), 2u);
            auto both = co_await all_of(value_after(std::chrono::milliseconds(0), round),
                                        value_after(std::chrono::milliseconds(0), i));
            EXPECT_EQ(std::get<0>(both), round);
            EXPECT_EQ(std::get<1>(both), i);
          }
          finished.fetch_add(1);
        },
        asio::bind_cancellation_slot(cancels[static_cast<std::size_t>(i)].slot(), asio::detached));
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run_for(kNet); });
  for (auto& t : pool) t.join();
  outside.join();
  EXPECT_EQ(finished.load(), kTasks);
}

}  // namespace
