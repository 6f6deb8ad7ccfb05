/*
 * Checks a bounded broadcast channel whose receivers read at their own pace: what a new subscriber
 * sees, how falling behind is reported, when values are freed and how a close ends the stream.
 * Cases send through BroadcastSender and read back with try_recv, often through drain; the waiting
 * cases run recv or wait_ready on an io_context. A receiver that lags gets an error with the
 * number missed, then goes on with the oldest value still kept.
 */
#include "keel/core/sync/broadcast_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "keel/core/testing/run_co.hpp"

namespace asio = boost::asio;

namespace keel::core {
namespace {

using Result = tl::expected<int, BroadcastError>;

// Stops at an error of any kind, Lagged as well as Empty, so a caller that expects a lag must take
// that error first or it gets an empty result.
std::vector<int> drain(BroadcastReceiver<int>& rx) {
  std::vector<int> out;
  while (auto r = rx.try_recv()) out.push_back(*r);
  return out;
}

TEST(BroadcastChannel, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
  BroadcastSender<int> tx(8);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(drain(a), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(drain(b), (std::vector<int>{2, 3}));
  EXPECT_EQ(a.try_recv().error().kind, BroadcastErrorKind::Empty);
}

TEST(BroadcastChannel, ALaggingReceiverLearnsHowManyItMissed) {
  struct Case {
    int sent;
    std::uint64_t missed;
    std::vector<int> then;
  };
  // With a capacity of 4, the number missed is what was sent minus 4: 5 sent loses value 0, and 10
  // sent loses 0 to 5. Sending exactly 4 is the boundary where nothing is lost.
  for (const Case& c :
       {Case{4, 0, {0, 1, 2, 3}}, Case{5, 1, {1, 2, 3, 4}}, Case{10, 6, {6, 7, 8, 9}}}) {
    SCOPED_TRACE(c.sent);
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    if (c.missed > 0) {
      auto r = rx.try_recv();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (BroadcastError{BroadcastErrorKind::Lagged, c.missed}));
    }
    EXPECT_EQ(drain(rx), c.then);
  }
  EXPECT_EQ((BroadcastError{BroadcastErrorKind::Lagged, 6}).text(),
            "the receiver fell behind and missed values: 6");
}

TEST(BroadcastChannel, LagIsPerReceiver) {
  BroadcastSender<int> tx(2);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  for (int i = 0; i < 5; ++i) {
    tx.send(i);
    // fast reads each value before the next send and so never lags; slow reads nothing, and of 5
    // values only the last 2 are kept for it.
    EXPECT_EQ(*fast.try_recv(), i);
  }
  EXPECT_EQ(slow.try_recv().error().missed, 3u);
  EXPECT_EQ(drain(slow), (std::vector<int>{3, 4}));
}

TEST(BroadcastChannel, RecvWaitsAndCloseEndsAfterBufferedValues) {
  asio::io_context io;
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  std::vector<Result> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await rx.recv();
          got.push_back(r);
          if (!r) co_return;
        }
      },
      asio::detached);
  // Lets the coroutine suspend in recv with nothing buffered, so that the send below has to wake
  // it.
  io.poll();
  EXPECT_TRUE(got.empty());
  tx.send(1);
  io.poll();
  ASSERT_EQ(got.size(), 1u);
  // The value 2 and the close are both in place before the coroutine runs again, which shows that
  // buffered values come out ahead of Closed.
  tx.send(2);
  tx.close();
  EXPECT_EQ(tx.send(3), 0u);  // after close: dropped
  io.run();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Result(1));
  EXPECT_EQ(got[1], Result(2));
  EXPECT_EQ(got[2].error().kind, BroadcastErrorKind::Closed);
}

TEST(BroadcastChannel, ValuesAreReleasedOnceEveryReceiverHasThem) {
  BroadcastSender<std::shared_ptr<int>> tx(16);
  auto a = tx.subscribe();
  auto b = std::make_unique<BroadcastReceiver<std::shared_ptr<int>>>(tx.subscribe());
  auto v = std::make_shared<int>(7);
  std::weak_ptr<int> weak = v;
  // Moving v in leaves the test without a reference, so weak tells whether the channel still holds
  // the value.
  tx.send(std::move(v));
  EXPECT_EQ(**a.try_recv(), 7);
  EXPECT_FALSE(weak.expired());  // b has not read it yet
  b.reset();                     // a receiver that goes away no longer holds values back
  EXPECT_TRUE(weak.expired());
}

TEST(BroadcastChannel, ConcurrentSendersKeepOneOrderForAllReceivers) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // The capacity holds all 2000 values, so neither receiver can lag and drain returns everything.
  BroadcastSender<int> tx(kThreads * kEach);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&tx, t] {
      // Thread t sends t * 500 to t * 500 + 499, so v / kEach names the sender: 1203 came from
      // thread 2.
      for (int i = 0; i < kEach; ++i) tx.send(t * kEach + i);
    });
  }
  for (auto& th : threads) th.join();
  auto seq_a = drain(a);
  auto seq_b = drain(b);
  ASSERT_EQ(seq_a.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(seq_a, seq_b);
  std::vector<int> last(kThreads, -1);
  for (int v : seq_a) {
    EXPECT_GT(v, last[v / kEach]);  // each sender's own order is kept
    last[v / kEach] = v;
  }
}

TEST(BroadcastChannel, SendingNeverWaitsForASilentReceiver) {
  BroadcastSender<int> tx(1024);
  auto rx = tx.subscribe();
  for (int i = 0; i < 100000; ++i) tx.send(i);
  // Only the last 1024 values are kept, so 98976 are missed; as values count from 0, the next one
  // read is 98976 as well.
  EXPECT_EQ(rx.try_recv().error().missed, 100000u - 1024u);
  EXPECT_EQ(*rx.try_recv(), 100000 - 1024);
}

}  // namespace
}  // namespace keel::core

namespace keel::core {
namespace {

TEST(BroadcastChannel, WaitingForReadinessTakesNothing) {
  asio::io_context io;
  BroadcastSender<int> tx(8);
  auto rx = tx.subscribe();
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await rx.wait_ready();
        woke = true;
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(woke);
  tx.send(5);
  io.restart();
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_EQ(*rx.try_recv(), 5);
  // A lag and the close count as ready too.
  for (int i = 0; i < 9; ++i) tx.send(i);
  // Nine sends into a capacity of 8 push one value out, so what makes the receiver ready here is a
  // lag.
  testing::run_co(io, rx.wait_ready());
  EXPECT_EQ(rx.try_recv().error().kind, BroadcastErrorKind::Lagged);
  // Buffered values would come out before Closed, so they are read away first.
  while (rx.try_recv()) {
  }
  tx.close();
  testing::run_co(io, rx.wait_ready());
  EXPECT_EQ(rx.try_recv().error().kind, BroadcastErrorKind::Closed);
}

}  // namespace
}  // namespace keel::core
