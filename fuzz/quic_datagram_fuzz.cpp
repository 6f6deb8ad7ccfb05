// Datagrams from the network into a QUIC server endpoint: demultiplexing, Retry, stateless
// resets, version negotiation and the library's packet handling. Mode byte bit 0: the endpoint
// asks for Retry. The rest is a list of datagrams, each a 2-byte big-endian length and its bytes.
#include <boost/asio/io_context.hpp>

#include "harness.hpp"
#include "keel/transport/quic/endpoint.hpp"

namespace quic = keel::transport::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = quic::SecretKey::generate();
  const auto in = keel::fuzz::split_mode(data, size);
  // The context never runs: timers stay pending and die with it, so each input starts afresh.
  boost::asio::io_context io;
  quic::EndpointConfig cfg{key};
  cfg.alpn = {"vorelan/tunnel/1", "vorelan/pair/1"};
  cfg.transport.retry = (in.mode & 1) != 0;
  cfg.bind = {quic::UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0)};
  cfg.reset_secret = std::vector<std::uint8_t>(32, 7);
  auto ep = quic::Endpoint::bind(io.get_executor(), cfg);
  if (!ep) return 0;
  // Answers go to the discard port of this host.
  const quic::UdpEndpoint from(boost::asio::ip::address_v4::loopback(), 9);
  std::size_t fed = 0;
  for (std::size_t off = 0; off + 2 <= in.size;) {
    const std::size_t len = std::size_t{in.data[off]} << 8 | in.data[off + 1];
    off += 2;
    const auto n = std::min(len, in.size - off);
    if (n > 0) {
      (*ep)->inject(in.data + off, n, from);
      ++fed;
    }
    off += n;
  }
  const auto stats = (*ep)->stats();
  FUZZ_CHECK(stats.datagrams_received == fed);
  FUZZ_CHECK(stats.datagrams_dropped <= fed);
  (*ep)->abandon();
  return 0;
}
