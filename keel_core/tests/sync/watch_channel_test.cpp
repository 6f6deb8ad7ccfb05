#include "keel/core/sync/watch_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/testing/run_co.hpp"

namespace asio = boost::asio;

namespace keel::core {
namespace {

TEST(WatchChannel, NewReceiverHasSeenTheCurrentValue) {
  WatchSender<int> tx(1);
  tx.send(2);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.get(), 2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get(), 3);
  EXPECT_TRUE(rx.has_changed());  // get does not mark seen
  EXPECT_EQ(rx.get_and_update(), 3);
  EXPECT_FALSE(rx.has_changed());
}

TEST(WatchChannel, TheVersionMovesWithEverySendAndNamesItsChannel) {
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  auto copy = rx;
  WatchSender<int> other_tx(0);
  const auto other = other_tx.subscribe();
  EXPECT_TRUE(rx.same_channel(copy));
  EXPECT_FALSE(rx.same_channel(other));

  const std::uint64_t start = rx.version();
  EXPECT_FALSE(tx.send_if_changed(0));
  EXPECT_EQ(rx.version(), start);
  tx.send(1);
  EXPECT_TRUE(tx.send_if_changed(2));
  EXPECT_EQ(rx.version(), start + 2);
  EXPECT_EQ(copy.version(), rx.version());
  // Reading the version marks nothing seen.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(other.version(), 0u);
}

// Shared values are read from a copy each thread keeps: it must follow every send, on the
// thread that sends and on others, and never mix up two channels of one type.
TEST(WatchChannel, SharedValuesFollowEverySendOnEveryThread) {
  using Ptr = std::shared_ptr<const int>;
  WatchSender<Ptr> a(std::make_shared<const int>(1));
  WatchSender<Ptr> b(std::make_shared<const int>(100));
  auto rx = a.subscribe();
  EXPECT_EQ(*a.get(), 1);
  EXPECT_EQ(*b.get(), 100);
  EXPECT_EQ(*rx.get(), 1);
  a.send(std::make_shared<const int>(2));
  EXPECT_EQ(*a.get(), 2);
  EXPECT_EQ(*rx.get(), 2);
  EXPECT_EQ(*b.get(), 100);
  {
    // A channel gone and another made, maybe at the same address, is not read from the copy.
    WatchSender<Ptr> c(std::make_shared<const int>(7));
    EXPECT_EQ(*c.get(), 7);
  }
  WatchSender<Ptr> d(std::make_shared<const int>(8));
  EXPECT_EQ(*d.get(), 8);

  std::thread([&] { EXPECT_EQ(*rx.get(), 2); }).join();
  constexpr int kLast = 20'000;
  std::thread reader([&] {
    int seen = 0;
    while (seen < kLast) {
      const int now = *rx.get();
      EXPECT_GE(now, seen) << "a value older than one read before";
      seen = now;
    }
  });
  for (int i = 3; i <= kLast; ++i) a.send(std::make_shared<const int>(i));
  reader.join();
  EXPECT_EQ(*a.get(), kLast);
}

TEST(WatchChannel, OneSendWakesEveryWaiter) {
  asio::io_context io;
  WatchSender<std::string> tx("a");
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
          EXPECT_TRUE(co_await rx.changed());
          seen.push_back(rx.get());
        },
        asio::detached);
  }
  io.poll();
  EXPECT_TRUE(seen.empty());
  tx.send("b");
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "b", "b"}));
}

TEST(WatchChannel, SendsInBetweenCountAsOneChange) {
  asio::io_context io;
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(testing::run_co(io, rx.changed()));
  EXPECT_EQ(rx.get(), 2);
  EXPECT_FALSE(rx.has_changed());
}

TEST(WatchChannel, SendIfChangedWakesOnlyOnADifferentValue) {
  asio::io_context io;
  WatchSender<std::pair<int, int>> tx({1, 1});
  auto rx = tx.subscribe();
  bool woken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await rx.changed();
        woken = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(tx.send_if_changed({1, 1}));
  io.poll();
  EXPECT_FALSE(woken);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_changed({1, 2}));
  io.run();
  EXPECT_TRUE(woken);
}

TEST(WatchChannel, ClosingEndsWaitsAfterTheLastUnseenValue) {
  asio::io_context io;
  std::optional<WatchSender<int>> tx(std::in_place, 0);
  auto rx = tx->subscribe();
  tx->send(5);
  tx.reset();
  EXPECT_TRUE(testing::run_co(io, rx.changed()));
  EXPECT_EQ(rx.get(), 5);
  EXPECT_FALSE(testing::run_co(io, rx.changed()));

  // A waiter that is already suspended is woken by the close as well.
  WatchSender<int> tx2(0);
  auto rx2 = tx2.subscribe();
  std::optional<bool> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await rx2.changed(); }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(result);
  tx2.close();
  io.run();
  EXPECT_EQ(result, false);
}

TEST(WatchChannel, CancelledWaitThrowsAndLeavesTheChannelUsable) {
  asio::io_context io;
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  asio::cancellation_signal cancel;
  std::exception_ptr err;
  asio::co_spawn(
      io, rx.changed(),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool) { err = e; }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(err);
  try {
    std::rethrow_exception(err);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  tx.send(1);
  EXPECT_TRUE(testing::run_co(io, rx.changed()));
}

TEST(WatchChannel, ContextDestroyedWithAPendingWaitThenSend) {
  WatchSender<int> tx(0);
  auto rx = std::make_shared<WatchReceiver<int>>(tx.subscribe());
  {
    asio::io_context io;
    asio::co_spawn(
        io, [rx]() -> asio::awaitable<void> { co_await rx->changed(); }, asio::detached);
    io.poll();
  }
  // The wait was dropped with its context; this must not reach the destroyed context.
  tx.send(1);
  EXPECT_TRUE(rx->has_changed());
}

// A send from another thread wakes a task on a strand; the context is destroyed as soon as it
// runs out of work, while the sending thread may still be inside the wake. The sender must let
// go of the context (its strand and its work) before the task can finish there.
TEST(WatchChannel, ASendFromAnotherThreadOutlivesNothingOfTheContext) {
  for (int round = 0; round < 2000; ++round) {
    WatchSender<int> tx(0);
    std::thread sender;
    bool woken = false;
    {
      asio::io_context io;
      asio::co_spawn(
          asio::make_strand(io),
          [&, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
            woken = co_await rx.changed();
          },
          asio::detached);
      io.poll();
      sender = std::thread([&] { tx.send(1); });
      io.run();
    }
    sender.join();
    ASSERT_TRUE(woken) << round;
  }
}

}  // namespace
}  // namespace keel::core
