/*
 * Checks the per-client history behind a throughput graph. Each record call takes a time in
 * milliseconds and the clients connected then, adds one summed sample per client, and prunes the
 * samples of all clients, including those absent from the call. Samples older than one minute or
 * later than the new time are dropped, and a client without samples is forgotten.
 */
#include "keel/gui/model/throughput_history.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <initializer_list>
#include <limits>
#include <vector>

namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using keel::gui::model::ThroughputHistory;
using keel::gui::model::ThroughputSample;
using keel::transport::ClientEntry;
using keel::transport::ConnectionEntry;

using Clients = std::vector<ClientEntry>;

const address kHeadset = make_address("192.168.1.20");
const address kTablet = make_address("fe80::1");

// Makes one connection per number. An empty list gives a client without connections, which is
// still recorded, with a sum of 0.
ClientEntry client(const address& ip, std::initializer_list<double> goodputs) {
  ClientEntry c;
  c.address = ip;
  for (double g : goodputs) c.connections.push_back(ConnectionEntry{.goodput_bps = g});
  return c;
}

// Copies the range into a vector so that it can be compared with a literal list.
std::vector<ThroughputSample> samples(const ThroughputHistory& h, const address& ip) {
  auto s = h.samples(ip);
  return {s.begin(), s.end()};
}

TEST(ThroughputHistory, OneSamplePerClientAndTimeSummedOverConnections) {
  ThroughputHistory h;
  const std::vector<ClientEntry> clients = {client(kHeadset, {1e6, 2.5e6}), client(kTablet, {})};
  h.record(1000, clients);
  h.record(1000, clients);  // the same time again adds nothing
  h.record(1016, Clients{client(kHeadset, {4e6})});
  // The headset's two connections add up to 1e6 + 2.5e6 = 3.5e6 at time 1000, and the repeated
  // call neither doubles nor duplicates that sample.
  EXPECT_EQ(samples(h, kHeadset), (std::vector<ThroughputSample>{{1000, 3.5e6}, {1016, 4e6}}));
  EXPECT_EQ(samples(h, kTablet), (std::vector<ThroughputSample>{{1000, 0.0}}));
  EXPECT_TRUE(h.samples(make_address("10.0.0.1")).empty());
}

TEST(ThroughputHistory, KeepsOneMinuteAndForgetsClientsThatLeft) {
  ThroughputHistory h;
  h.record(0, Clients{client(kHeadset, {1}), client(kTablet, {2})});
  h.record(30'000, Clients{client(kHeadset, {3})});  // the tablet disconnected
  h.record(60'000, Clients{client(kHeadset, {5})});
  // A sample exactly a minute old stays.
  EXPECT_EQ(samples(h, kHeadset),
            (std::vector<ThroughputSample>{{0, 1}, {30'000, 3}, {60'000, 5}}));
  EXPECT_EQ(samples(h, kTablet), (std::vector<ThroughputSample>{{0, 2}}));

  // The limit is now 60,001 - 60,000 = 1, so samples at time 0 fall out. That was the tablet's
  // only one, so the tablet goes too.
  h.record(60'001, Clients{client(kHeadset, {7})});
  EXPECT_EQ(samples(h, kHeadset),
            (std::vector<ThroughputSample>{{30'000, 3}, {60'000, 5}, {60'001, 7}}));
  EXPECT_TRUE(h.samples(kTablet).empty());
  EXPECT_EQ(h.size(), 1u);

  // Pruning has to run even when no client is connected, or the last ones would stay.
  h.record(200'000, Clients{});
  EXPECT_EQ(h.size(), 0u);
}

TEST(ThroughputHistory, AClockSetBackStartsTheGraphAgain) {
  ThroughputHistory h;
  const std::int64_t t = 1'700'000'000'000;
  h.record(t, Clients{client(kHeadset, {1}), client(kTablet, {1})});
  h.record(t + 1000, Clients{client(kHeadset, {2}), client(kTablet, {2})});

  // The wall clock goes back an hour: the graph must keep moving.
  const std::int64_t back = t - 3'600'000;
  // Both stored times now lie ahead of the new one and are dropped; otherwise they would not reach
  // the one-minute limit for about an hour.
  h.record(back, Clients{client(kHeadset, {3})});
  EXPECT_EQ(samples(h, kHeadset), (std::vector<ThroughputSample>{{back, 3}}));
  // A client that left does not keep samples from the future for ever.
  EXPECT_TRUE(h.samples(kTablet).empty());

  h.record(back + 16, Clients{client(kHeadset, {4})});
  EXPECT_EQ(samples(h, kHeadset), (std::vector<ThroughputSample>{{back, 3}, {back + 16, 4}}));
}

TEST(ThroughputHistory, ExtremeTimesDoNotWrap) {
  ThroughputHistory h;
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Taking one minute off the smallest 64-bit value would overflow, so the age check must not do
  // that subtraction plainly.
  h.record(min, Clients{client(kHeadset, {1})});
  h.record(min + 1, Clients{client(kHeadset, {2})});
  EXPECT_EQ(samples(h, kHeadset).size(), 2u);
}

}  // namespace
