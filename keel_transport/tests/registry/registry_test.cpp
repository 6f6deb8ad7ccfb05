/*
 * Drives the connection registry through its guards and reads the outcome from snapshots, totals
 * and recorded events. Registering a peer returns a guard that stands for one connection; its
 * context takes requests and bytes, and destroying it closes the connection. Connections from one
 * address are gathered under one client. Time is a manual clock, so holds, ordering and rates are
 * exact and no test sleeps.
 */
#include "keel/transport/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"

namespace ip = boost::asio::ip;
using keel::core::BusEvent;
using keel::core::testing::ManualClock;
using keel::core::testing::RecordingEventSink;
using keel::transport::ConnectionGuard;
using keel::transport::ConnectionRegistry;
using keel::transport::StreamGuard;

namespace {

ip::tcp::endpoint peer(const char* addr, unsigned short port = 50000) {
  return {ip::make_address(addr), port};
}

// gtest builds a new fixture for each test, so connection ids start at 1 and the event list is
// empty.
struct RegistryTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<ConnectionRegistry> reg = ConnectionRegistry::with_events(clock, sink);
};

TEST_F(RegistryTest, TwoConnectionsOfOneClientShareAnEntryOldestFirst) {
  auto a = reg->register_tcp(peer("192.168.1.20", 1000));
  // Time stands still unless advanced; these 5 ms are what makes the first connection the older
  // one.
  clock->advance_ms(5);
  auto b = reg->register_tcp(peer("192.168.1.20", 1001));
  const auto snap = reg->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  ASSERT_EQ(snap[0].connections.size(), 2u);
  EXPECT_EQ(snap[0].connections[0].peer.port(), 1000);
  EXPECT_EQ(snap[0].connections[1].peer.port(), 1001);
  EXPECT_EQ(a.context().id, 1u);
  EXPECT_EQ(b.context().id, 2u);
  EXPECT_EQ(reg->totals().connections.load(), 2u);
  // Events are about clients, not connections: the second connection from the address adds none.
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0],
            BusEvent(BusEvent::ClientConnected{ip::make_address("192.168.1.20")}));
}

TEST_F(RegistryTest, LastCloseEmitsGoneAndTheClientLingersSixtySeconds) {
  {
    auto g = reg->register_tcp(peer("10.0.0.5"));
    // A request without a client name still counts.
    g.context().note_request(std::nullopt);
    g.context().note_request(std::nullopt);
  }
  // The guard died with the scope above, which closed the client's only connection and added the
  // second event.
  auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], BusEvent(BusEvent::ClientGone{ip::make_address("10.0.0.5")}));
  const auto first_seen = reg->snapshot().at(0).first_seen_ms;

  // One millisecond short of the 60,000 for which an idle client is held.
  clock->advance_ms(59'999);
  {
    // Seen again in time: same entry, first seen and requests kept.
    auto g = reg->register_tcp(peer("10.0.0.5"));
    g.context().note_request(std::nullopt);
    auto snap = reg->snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].first_seen_ms, first_seen);
    EXPECT_EQ(snap[0].requests, 3u);
  }
  // Connected and gone, twice: coming back within the hold keeps the entry but is still announced.
  EXPECT_EQ(sink->events().size(), 4u);
  // The hold starts anew at the second close, so the client is still listed at 59,999 ms and
  // leaves with the next millisecond.
  clock->advance_ms(59'999);
  EXPECT_EQ(reg->snapshot().size(), 1u);
  clock->advance_ms(1);
  EXPECT_TRUE(reg->snapshot().empty());
}

// A session whose end is known (a web door browser) leaves with its last connection; a client
// that also had an ordinary connection keeps the hold.
TEST_F(RegistryTest, AClientWithoutTheIdleHoldLeavesWithItsLastConnection) {
  using keel::transport::IdleHold;
  struct Case {
    const char* name;
    std::vector<IdleHold> connections;
    bool listed_after;
  };
  const std::vector<Case> cases{
      {"one session", {IdleHold::None}, false},
      {"two sessions", {IdleHold::None, IdleHold::None}, false},
      {"a session and an ordinary connection", {IdleHold::None, IdleHold::Keep}, true},
      {"an ordinary connection", {IdleHold::Keep}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own registry, so a client still held from the case before is not counted.
    // The sink is shared, hence the count taken next.
    auto r = ConnectionRegistry::with_events(clock, sink);
    const std::size_t events_before = sink->events().size();
    {
      // The vector relocates its guards as it grows. That must not close a connection, or the
      // count below would fall short.
      std::vector<ConnectionGuard> guards;
      unsigned short port = 1000;
      for (const IdleHold hold : c.connections) {
        guards.push_back(r->register_tcp(peer("192.168.1.30", port++), {}, hold));
      }
      ASSERT_EQ(r->snapshot().size(), 1u);
      EXPECT_EQ(r->snapshot()[0].connections.size(), c.connections.size());
    }
    // One connection with Keep is enough to hold the client, whatever the others asked for.
    EXPECT_EQ(r->snapshot().size(), c.listed_after ? 1u : 0u);
    const auto events = sink->events();
    // One connected and one gone event per case, however many connections there were, and gone is
    // sent at the last close even if the client stays listed.
    ASSERT_EQ(events.size(), events_before + 2);
    EXPECT_EQ(events.back(), BusEvent(BusEvent::ClientGone{ip::make_address("192.168.1.30")}));
  }
}

TEST_F(RegistryTest, AClientsBytesCountItsClosedConnectionsToo) {
  // A client that opens a connection per request: each one's bytes stay with the client.
  for (int i = 0; i < 3; ++i) {
    auto g = reg->register_tcp(peer("192.168.1.20", static_cast<unsigned short>(1000 + i)));
    g.context().note_request(std::nullopt);
    g.context().bytes->add_sent(1000);
    g.context().bytes->add_received(100);
  }
  auto open = reg->register_tcp(peer("192.168.1.20", 2000));
  open.context().bytes->add_sent(7);
  open.context().bytes->add_received(1);
  const auto snap = reg->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].requests, 3u);
  // Three closed connections with 1000 bytes each and the open one with 7; received is 3 * 100 + 1
  // = 301. The connection's own entry shows just its 7.
  EXPECT_EQ(snap[0].bytes_sent, 3007u);
  EXPECT_EQ(snap[0].bytes_received, 301u);
  ASSERT_EQ(snap[0].connections.size(), 1u);
  EXPECT_EQ(snap[0].connections[0].bytes_sent, 7u);
  EXPECT_EQ(reg->totals().bytes->sent(), 3007u);
}

TEST_F(RegistryTest, AtMostSixtyFourIdleClientsAreKeptNewestFirst) {
  for (int i = 0; i < 70; ++i) {
    // Gives each client its own time, so "newest" is well defined. All 70 fall within 700 ms, so
    // it is the limit of 64 and not the hold that drops .1 to .6.
    clock->advance_ms(10);
    auto g = reg->register_tcp(peer(("192.168.0." + std::to_string(i + 1)).c_str()));
  }
  const auto snap = reg->snapshot();
  ASSERT_EQ(snap.size(), 64u);
  EXPECT_EQ(snap.front().address.to_string(), "192.168.0.70");
  EXPECT_EQ(snap.back().address.to_string(), "192.168.0.7");
}

TEST_F(RegistryTest, MappedIpv6AndIpv4PeersShareOneClient) {
  auto a = reg->register_tcp(peer("::ffff:192.168.1.20"));
  auto b = reg->register_tcp(peer("192.168.1.20"));
  const auto snap = reg->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].address, ip::make_address("192.168.1.20"));
  // The client is listed under the plain IPv4 address, while each connection keeps the form in
  // which its peer arrived.
  EXPECT_EQ(snap[0].connections[0].peer.address(), ip::make_address("::ffff:192.168.1.20"));
  EXPECT_EQ(snap[0].connections[1].peer.address(), ip::make_address("192.168.1.20"));
}

TEST_F(RegistryTest, ClientNamesAreTrimmedCutAndBlankNamesIgnored) {
  auto g = reg->register_tcp(peer("127.0.0.1"));
  const auto& ctx = g.context();
  ctx.note_request("  Quest 3 \t");
  EXPECT_EQ(ctx.client_name(), "Quest 3");
  // The name is 102 bytes long, the last two being one UTF-8 character, and is cut to its first
  // 64.
  ctx.note_request(std::string(100, 'n') + "\xC3\xA9");
  EXPECT_EQ(ctx.client_name(), std::string(64, 'n'));
  ctx.note_request("   ");
  ctx.note_request("");
  EXPECT_EQ(ctx.client_name(), std::string(64, 'n'));
  // Blank names leave the old name in place, but their requests are counted like the others.
  EXPECT_EQ(ctx.stats->requests.load(), 4u);
}

TEST_F(RegistryTest, ClientShowsTheNameOfTheConnectionActiveLast) {
  auto a = reg->register_tcp(peer("127.0.0.1", 1));
  auto b = reg->register_tcp(peer("127.0.0.1", 2));
  b.context().note_request("second");
  reg->snapshot();
  clock->advance_ms(100);
  a.context().note_request("first");
  EXPECT_EQ(reg->snapshot().at(0).name, "first");
  clock->advance_ms(100);
  // A request without a name makes this connection the latest, and the name it gave earlier shows
  // again.
  b.context().note_request(std::nullopt);
  EXPECT_EQ(reg->snapshot().at(0).name, "second");
}

TEST_F(RegistryTest, GoodputCountsSentBytesOverTheSampleInterval) {
  auto g = reg->register_tcp(peer("127.0.0.1"));
  clock->advance_ms(1000);
  g.context().bytes->add_sent(1'250'000);
  g.context().bytes->add_received(999);
  reg->sample_rates();
  // 1,250,000 bytes in one second are 10,000,000 bits per second; the 999 received bytes play no
  // part.
  EXPECT_DOUBLE_EQ(reg->snapshot().at(0).connections.at(0).goodput_bps, 10'000'000.0);
  // No elapsed monotonic time: the previous value stays.
  g.context().bytes->add_sent(1'000);
  // The clock has not moved since the last sample, so a rate would divide by zero. The bytes still
  // reach the totals below.
  reg->sample_rates();
  EXPECT_DOUBLE_EQ(g.context().stats->goodput.load(), 10'000'000.0);
  EXPECT_EQ(reg->totals().bytes->sent(), 1'251'000u);
  EXPECT_EQ(reg->totals().bytes->received(), 999u);
}

TEST_F(RegistryTest, StreamGuardsCountOpenTotalAndFailed) {
  auto g = reg->register_tcp(peer("127.0.0.1"));
  auto& stats = *g.context().stats;
  {
    // A guard is given just the connection's counters, yet the registry's totals move with them.
    StreamGuard one(g.context().stats);
    StreamGuard two(g.context().stats);
    two.mark_failed();
    EXPECT_EQ(stats.open_streams.load(), 2u);
    EXPECT_EQ(reg->totals().open_streams.load(), 2u);
  }
  // The end of a guard lowers the open count; total and failed are not taken back.
  EXPECT_EQ(stats.open_streams.load(), 0u);
  EXPECT_EQ(stats.total_streams.load(), 2u);
  EXPECT_EQ(stats.failed_streams.load(), 1u);
  EXPECT_EQ(reg->totals().failed_streams.load(), 1u);
  EXPECT_EQ(reg->totals().total_streams.load(), 2u);
}

// Streams start on one thread and end on another, so a total's slots wrap on their own: only
// their sum is a count, and a gauge read with an end counted before its start is 0, not 2^64-1.
TEST(SpreadCounter, CountsFromManyThreadsSumAndAGaugeNeverReadsBelowZero) {
  keel::transport::SpreadCounter open;
  keel::transport::SpreadCounter total;
  constexpr int kThreads = 24;  // more threads than slots: some share one
  constexpr int kEach = 2000;
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        open.add(1);
        total.add(1);
      }
    });
  }
  // Joined before reading, so that all 24 * 2000 = 48,000 additions are in the sum.
  for (auto& t : starters) t.join();
  EXPECT_EQ(open.load(), std::uint64_t{kThreads} * kEach);
  std::vector<std::thread> enders;
  for (int t = 0; t < kThreads; ++t) {
    enders.emplace_back([&] {
      // New threads take away what others added, so a single slot may drop below zero while the
      // sum stays right.
      for (int i = 0; i < kEach; ++i) open.sub(1);
    });
  }
  for (auto& t : enders) t.join();
  EXPECT_EQ(open.load(), 0u);
  EXPECT_EQ(total.load(), std::uint64_t{kThreads} * kEach);

  keel::transport::SpreadCounter gauge;
  // Done on another thread, so the end may land in a different slot from the additions below.
  std::thread([&] { gauge.sub(1); }).join();
  EXPECT_EQ(gauge.load(), 0u);
  gauge.add(1);
  // The missing 1 is remembered and not cut off at 0 when read: -1 + 1 is 0, and 5 more make 5.
  // Had the read reset the counter, this would be 1.
  EXPECT_EQ(gauge.load(), 0u);
  gauge.add(5);
  EXPECT_EQ(gauge.load(), 5u);
}

TEST_F(RegistryTest, SnapshotOrdersByLastSeenThenAddress) {
  auto v6 = reg->register_tcp(peer("fd12::1"));
  auto b = reg->register_tcp(peer("10.0.0.2"));
  // Registered in the reverse of the expected order and at the same time, so the address alone
  // decides: IPv4 before IPv6, then ascending.
  auto a = reg->register_tcp(peer("10.0.0.1"));
  clock->advance_ms(10);
  auto late = reg->register_tcp(peer("192.168.1.1"));
  const auto snap = reg->snapshot();
  ASSERT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap[0].address.to_string(), "192.168.1.1");
  EXPECT_EQ(snap[1].address.to_string(), "10.0.0.1");
  EXPECT_EQ(snap[2].address.to_string(), "10.0.0.2");
  EXPECT_EQ(snap[3].address.to_string(), "fd12::1");
}

TEST(Registry, GuardOutlivingTheRegistryDoesNothing) {
  auto sink = std::make_shared<RecordingEventSink>();
  // Declared outside the block so that the guard can live longer than the registry, whose one
  // shared_ptr in this test ends with the block.
  std::optional<ConnectionGuard> guard;
  {
    auto reg = ConnectionRegistry::with_events(std::make_shared<ManualClock>(), sink);
    guard.emplace(reg->register_tcp(peer("127.0.0.1")));
  }
  guard.reset();
  // Only the connected event is there: closing after the registry is gone neither reaches it nor
  // reports the client as gone.
  EXPECT_EQ(sink->events().size(), 1u);
}

}  // namespace
