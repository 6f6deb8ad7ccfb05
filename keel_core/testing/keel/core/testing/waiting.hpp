#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

/// What tests of running servers and programs share: a free loopback port, a whole file, and a
/// wait for something that happens on another thread or in another process.
namespace keel::core::testing {

inline bool port_is_free(std::uint16_t port);

/// A port on 127.0.0.1, free for TCP and for UDP a moment ago. Picked at random below the
/// kernel's ephemeral range: a port the kernel handed out could be handed again to any of the
/// many loopback clients of tests running beside this one before the test binds it.
inline std::uint16_t free_port() {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low > 12000) {
    std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<unsigned> in(10000, low - 1);
    for (int i = 0; i < 200; ++i) {
      const auto port = static_cast<std::uint16_t>(in(pick));
      if (port_is_free(port)) return port;
    }
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

/// Whether `port` on 127.0.0.1 can be bound now, for TCP and for UDP: a port a test moves a
/// server to can be held by another test's client meanwhile.
inline bool port_is_free(std::uint16_t port) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  boost::system::error_code ec;
  ip::tcp::acceptor tcp(io);
  tcp.open(ip::tcp::v4(), ec);
  if (!ec) tcp.bind(ip::tcp::endpoint(ip::address_v4::loopback(), port), ec);
  if (ec) return false;
  ip::udp::socket udp(io);
  udp.open(ip::udp::v4(), ec);
  if (!ec) udp.bind(ip::udp::endpoint(ip::address_v4::loopback(), port), ec);
  return !ec;
}

/// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Polls `pred` every 50 ms until it holds or `limit` has passed; its last answer.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace keel::core::testing
