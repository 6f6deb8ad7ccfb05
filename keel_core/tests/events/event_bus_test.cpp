/*
 * Exercises a broadcast bus whose subscribers each read the full event stream at their own pace.
 * Most tests emit first and then drain with `try_recv` on the same thread, while the close test
 * keeps a coroutine waiting in `recv`. A receiver sees only what is emitted after it subscribed,
 * so the order of these two calls matters throughout.
 */
#include "keel/core/events/event_bus.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace asio = boost::asio;

namespace keel::core {
namespace {

// Index 1 is checked by type in the static_assert, so no JobEvent has to be built.
TEST(EventBus, VariantOrderIsFixed) {
  EXPECT_EQ(BusEvent(BusEvent::Library{1}).index(), 0u);
  EXPECT_EQ(BusEvent(BusEvent::ClientConnected{}).index(), 2u);
  EXPECT_EQ(BusEvent(BusEvent::ClientGone{}).index(), 3u);
  EXPECT_EQ(BusEvent(BusEvent::ServerStateChanged{ServerState::failed("x")}).index(), 4u);
  EXPECT_EQ(BusEvent(BusEvent::SettingsChanged{}).index(), 5u);
  EXPECT_EQ(BusEvent(BusEvent::Notice{"hi"}).index(), 6u);
  EXPECT_EQ(BusEvent(BusEvent::Bye{}).index(), 7u);
  static_assert(std::is_same_v<std::variant_alternative_t<1, BusEvent::Value>, JobEvent>);
}

// Library 1 goes out before the subscription and is lost, so the new receiver starts empty and its
// first event is Library 2.
TEST(EventBus, EmitWithoutSubscriberIsDroppedQuietly) {
  auto bus = EventBus::make();
  bus->emit(BusEvent::Library{1});
  auto rx = bus->subscribe();
  EXPECT_EQ(rx.try_recv().error().kind, BroadcastErrorKind::Empty);
  bus->emit(BusEvent::Library{2});
  EXPECT_EQ(*rx.try_recv(), BusEvent(BusEvent::Library{2}));
}

TEST(EventBus, SubscribersSeeTheSameOrder) {
  auto bus = EventBus::make();
  auto a = bus->subscribe();
  auto b = bus->subscribe();
  EXPECT_EQ(bus->subscriber_count(), 2u);
  const std::vector<BusEvent> sent{BusEvent::Library{1}, BusEvent::Notice{"n"},
                                   BusEvent::SettingsChanged{}, BusEvent::Bye{}};
  for (const auto& e : sent) bus->emit(e);
  // `a` is drained completely before `b` is touched, so reading through one receiver must not
  // consume the events of another.
  for (auto* rx : {&a, &b}) {
    std::vector<BusEvent> got;
    while (auto r = rx->try_recv()) got.push_back(*r);
    EXPECT_EQ(got, sent);
  }
}

// With ten events more than the capacity, numbers 0 to 9 are lost. The first receive reports the
// gap as missed = 10, and the next one resumes at the oldest event kept, Library 10.
TEST(EventBus, ALaggingSubscriberLearnsHowManyItMissed) {
  auto bus = EventBus::make();
  auto rx = bus->subscribe();
  for (std::uint64_t i = 0; i < EventBus::kCapacity + 10; ++i) bus->emit(BusEvent::Library{i});
  auto r = rx.try_recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BroadcastErrorKind::Lagged);
  EXPECT_EQ(r.error().missed, 10u);
  EXPECT_EQ(*rx.try_recv(), BusEvent(BusEvent::Library{10}));
}

TEST(EventBus, CloseEndsWaitingSubscribers) {
  asio::io_context io;
  auto bus = EventBus::make();
  auto rx = bus->subscribe();
  std::vector<BusEvent> got;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await rx.recv();
          if (!r) {
            closed = r.error().kind == BroadcastErrorKind::Closed;
            co_return;
          }
          got.push_back(*r);
        }
      },
      asio::detached);
  // Runs the coroutine up to its first wait in `recv` and returns. Without this step the bus would
  // already be closed when the coroutine started, and waking a waiting receiver would go untested.
  io.poll();
  bus->emit(BusEvent::Notice{"last"});
  bus->close();
  // An event sent before the close is still delivered ahead of the Closed error; one sent after it
  // is dropped.
  bus->emit(BusEvent::Notice{"dropped"});
  io.run();
  EXPECT_EQ(got, std::vector<BusEvent>{BusEvent::Notice{"last"}});
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace keel::core
