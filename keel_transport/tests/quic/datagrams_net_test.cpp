#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "keel/transport/quic/endpoint.hpp"

namespace keel::transport::quic {
namespace {

namespace asio = boost::asio;

// A long header of a version nobody speaks, padded to `size`: from 1200 bytes on a server answers
// it with a version negotiation naming `tag` (the source id) as its destination.
std::vector<std::uint8_t> unknown_version(std::size_t size, std::uint8_t tag) {
  std::vector<std::uint8_t> d(size, 0);
  d[0] = 0xc0;
  d[1] = 0x1a;
  d[2] = 0x2a;
  d[3] = 0x3a;
  d[4] = 0x4a;
  d[5] = 8;  // destination id
  for (int k = 0; k < 8; ++k) d[6 + k] = 0xd0;
  d[14] = 8;  // source id
  for (int k = 0; k < 8; ++k) d[15 + k] = tag;
  return d;
}

// Datagrams of mixed sizes from several senders, all waiting before the endpoint reads: reads of
// many datagrams at once must give each its own length and sender.
TEST(QuicDatagrams, BatchedReadsKeepEachDatagramsSizeAndSender) {
  asio::io_context io;
  EndpointConfig cfg{SecretKey::generate()};
  cfg.alpn = {"vorelan/tunnel/1"};
  cfg.bind = {UdpEndpoint(asio::ip::address_v4::loopback(), 0)};
  auto ep = Endpoint::bind(io.get_executor(), cfg);
  ASSERT_TRUE(ep) << ep.error().message();
  const auto to = (*ep)->local_endpoints().at(0);

  constexpr int kSenders = 3;
  std::vector<asio::ip::udp::socket> senders;
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  // Short and unknown-version datagrams under 1200 bytes are dropped; the others are answered.
  struct Kind {
    std::size_t size;
    bool short_header;
  };
  const Kind kinds[] = {{1200, false}, {10, true},    {65000, false},
                        {700, false},  {1999, false}, {1250, false}};
  std::map<int, std::set<std::uint8_t>> expected;
  std::size_t sent = 0, answered = 0;
  for (int round = 0; round < 4; ++round) {
    for (const auto& kind : kinds) {
      const int from = static_cast<int>(sent % kSenders);
      const auto tag = static_cast<std::uint8_t>(sent + 1);
      auto d = unknown_version(kind.size < 23 ? 23 : kind.size, tag);
      if (kind.short_header) d.assign(kind.size, 0x40);
      senders[static_cast<std::size_t>(from)].send_to(asio::buffer(d), to);
      if (!kind.short_header && kind.size >= 1200) {
        expected[from].insert(tag);
        ++answered;
      }
      ++sent;
    }
  }
  // Loopback hands datagrams over within the send call: all of them are waiting now.
  for (int turns = 0; turns < 1000 && (*ep)->stats().datagrams_received < sent; ++turns) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  const auto stats = (*ep)->stats();
  EXPECT_EQ(stats.datagrams_received, sent);
  EXPECT_EQ(stats.datagrams_dropped, sent - answered);
  EXPECT_EQ(stats.version_negotiations_sent, answered);

  for (int k = 0; k < kSenders; ++k) {
    std::set<std::uint8_t> got;
    const int fd = senders[static_cast<std::size_t>(k)].native_handle();
    std::vector<std::uint8_t> buf(2048);
    for (std::size_t n = 0; n < expected[k].size(); ++n) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "sender " << k << " is missing answers";
      const auto len = ::recv(fd, buf.data(), buf.size(), 0);
      // A version negotiation: version 0, then the destination id, which is our source id.
      ASSERT_GE(len, 15);
      EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0);
      ASSERT_EQ(buf[5], 8);
      for (int b = 1; b < 8; ++b) EXPECT_EQ(buf[6 + b], buf[6]);
      got.insert(buf[6]);
    }
    EXPECT_EQ(got, expected[k]) << "sender " << k;
    EXPECT_EQ(::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT), -1) << "an extra answer";
  }
  (*ep)->abandon();
}

}  // namespace
}  // namespace keel::transport::quic
