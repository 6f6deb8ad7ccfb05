#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "keel/core/testing/waiting.hpp"
#include "keel/transport/quic/endpoint.hpp"
#include "keel/transport/testing/manual_quic_clock.hpp"
#include "keel/transport/testing/quic_loop.hpp"

namespace keel::transport::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ManualQuicClock;
using testing::QuicLoop;

const std::vector<std::string> kLabels{"vorelan/tunnel/1"};

// Both endpoints on one manual clock and one thread, so that posted timer work runs in order.
QuicLoop::Connected connect_pair(QuicLoop& loop, std::shared_ptr<ManualQuicClock> clock,
                                 TransportSettings server_t, TransportSettings client_t) {
  return loop.connect(loop.server(SecretKey::generate(), kLabels, server_t, clock),
                      loop.client(SecretKey::generate(), client_t, clock));
}

// Lets the loop run what the clock posted.
void settle(QuicLoop& loop) {
  for (int i = 0; i < 3; ++i) {
    loop.run([]() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }());
  }
}

void finish(QuicLoop& loop, const std::shared_ptr<ManualQuicClock>& clock, QuicLoop::Connected& p) {
  p.client->close();
  p.server->close();
  // The closing periods end on the manual clock.
  clock->advance(60s);
  loop.close({p.client, p.server});
}

TEST(QuicTimers, AnIdleConnectionEndsAfterTheIdleTimeoutAndNotBefore) {
  QuicLoop loop(1);
  auto clock = std::make_shared<ManualQuicClock>();
  TransportSettings t;
  t.idle_timeout = 15s;
  auto p = connect_pair(loop, clock, t, t);
  // The handshake's last acknowledgements wait for the ack delay.
  clock->advance(100ms);
  settle(loop);
  clock->advance(14s);
  settle(loop);
  EXPECT_FALSE(p.client_conn->close_info());
  EXPECT_FALSE(p.server_conn->close_info());
  clock->advance(2s);
  const auto client_end = loop.run(p.client_conn->wait_closed());
  const auto server_end = loop.run(p.server_conn->wait_closed());
  EXPECT_EQ(client_end.error, QuicError::IdleTimeout);
  EXPECT_EQ(server_end.error, QuicError::IdleTimeout);
  finish(loop, clock, p);
}

TEST(QuicTimers, KeepAliveHoldsAnIdleConnectionOpen) {
  QuicLoop loop(1);
  auto clock = std::make_shared<ManualQuicClock>();
  TransportSettings server_t;
  server_t.idle_timeout = 15s;
  auto client_t = server_t;
  client_t.keep_alive = 5s;
  auto p = connect_pair(loop, clock, server_t, client_t);
  clock->advance(100ms);
  settle(loop);
  const auto start = p.server_conn->stats().datagrams_received;
  for (int step = 1; step <= 12; ++step) {
    const auto before = p.server_conn->stats().datagrams_received;
    clock->advance(5s);
    ASSERT_TRUE(core::testing::eventually([&] {
      return p.server_conn->stats().datagrams_received > before;
    })) << "no keep-alive at step "
        << step;
  }
  settle(loop);
  EXPECT_FALSE(p.client_conn->close_info());
  EXPECT_FALSE(p.server_conn->close_info());
  EXPECT_GE(p.server_conn->stats().datagrams_received - start, 12u);
  finish(loop, clock, p);
}

// The steady clock's timers keep a wait that fires no later than a new deadline: such a wait
// fires early, finds the deadline ahead and waits again. A loaded machine may hold this thread
// past every deadline before the loop runs, so `later` and `earlier` may fire in either order.
// Waits due together end in the order of their deadlines: `between`, due between the two
// deadlines of `earlier`, shows that moving a deadline earlier moved the wait.
TEST(QuicTimers, SteadyTimersFireOnceAtTheirLastDeadlineAndNeverAfterCancel) {
  asio::io_context io;
  auto clock = steady_quic_clock();
  std::vector<std::pair<int, std::uint64_t>> fired;
  auto note = [&](int which) { return [&, which] { fired.emplace_back(which, clock->now_ns()); }; };
  const auto start = clock->now_ns();
  const auto ms = [start](int n) { return start + static_cast<std::uint64_t>(n) * 1'000'000; };
  auto later = clock->make_timer(io.get_executor());
  later->arm(ms(2), note(1));
  later->arm(ms(30), note(2));
  auto earlier = clock->make_timer(io.get_executor());
  earlier->arm(ms(50), note(3));
  earlier->arm(ms(10), note(4));
  auto between = clock->make_timer(io.get_executor());
  between->arm(ms(40), note(8));
  auto cancelled = clock->make_timer(io.get_executor());
  cancelled->arm(ms(5), note(5));
  cancelled->cancel();
  auto dropped = clock->make_timer(io.get_executor());
  dropped->arm(ms(5), note(6));
  dropped.reset();
  // Returns once no wait is left: a cancelled wait does not hold the context.
  io.run();
  ASSERT_EQ(fired.size(), 3u);
  std::map<int, std::pair<std::size_t, std::uint64_t>> by_timer;  // place, time
  for (std::size_t i = 0; i < fired.size(); ++i) by_timer[fired[i].first] = {i, fired[i].second};
  ASSERT_TRUE(by_timer.contains(2) && by_timer.contains(4) && by_timer.contains(8));
  EXPECT_GE(by_timer[2].second, ms(30));
  EXPECT_GE(by_timer[4].second, ms(10));
  EXPECT_GE(by_timer[8].second, ms(40));
  EXPECT_LT(by_timer[4].first, by_timer[8].first) << "the earlier deadline did not move the wait";
  EXPECT_LT(by_timer[2].first, by_timer[8].first);
  // Armed again after firing, a timer fires again.
  io.restart();
  later->arm(clock->now_ns(), note(7));
  io.run();
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[3].first, 7);
}

}  // namespace
}  // namespace keel::transport::quic
