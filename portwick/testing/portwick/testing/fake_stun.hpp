/*
 * Answers STUN over UDP for tests, on a port the system picks. The constructor binds before it
 * starts the thread, so server() and setting() give a real port at once. The thread polls, checks
 * each datagram, counts it and may reply, while the test reads the counter; that counter and the
 * stop flag are atomic because both threads use them.
 */
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/crc.hpp>
#include <cstring>
#include <string>
#include <thread>

#include "portwick/webrtc_answerer.hpp"

namespace portwick::testing {

/// A STUN server on `address` (127.0.0.1 unless a test's own namespace holds another) that counts
/// Binding requests and, when it answers, gives every asker the mapped address 203.0.113.7:4242.
/// Serves on a thread of its own until dropped.
class FakeStun {
 public:
  explicit FakeStun(bool answers, const std::string& address = "127.0.0.1")
      : answers_(answers),
        socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), 0)) {
    // Should a datagram be gone after poll() reported it, the receive returns an error instead of
    // blocking, and the loop still sees stop_.
    socket_.non_blocking(true);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStun() {
    stop_ = true;
    // The thread uses the socket and the flags, so it must end before the members are destroyed.
    thread_.join();
  }
  StunServer server() const {
    const auto at = socket_.local_endpoint();
    return {at.address().to_string(), at.port()};
  }
  /// The setting's form, "host:port".
  std::string setting() const {
    const auto at = socket_.local_endpoint();
    return at.address().to_string() + ":" + std::to_string(at.port());
  }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      // The 50 ms timeout bounds how long a quiet socket can delay the destructor.
      if (::poll(&p, 1, 50) <= 0) continue;
      std::array<unsigned char, 1500> in{};
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = socket_.receive_from(boost::asio::buffer(in), from, 0, ec);
      // A STUN header is 20 bytes, and success() copies from it; 0x0001 is a Binding request.
      if (ec || n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;
      // Counted before the reply, so a client that has its answer finds its request included. A
      // resent request counts again.
      ++requests_;
      if (answers_) socket_.send_to(boost::asio::buffer(success(in.data())), from, 0, ec);
    }
  }

  // A Binding success response with XOR-MAPPED-ADDRESS and FINGERPRINT.
  static std::string success(const unsigned char* request) {
    std::string m(20, '\0');
    m[0] = 0x01;
    m[1] = 0x01;
    // Echoed unchanged, so the asker can match the response to its request.
    std::memcpy(m.data() + 4, request + 4, 16);  // cookie and transaction
    // Port and address are XORed with the magic cookie, as the attribute requires: port 4242 is
    // 0x1092, and with 0x2112 it goes out as 0x3180.
    const unsigned char mapped[12] = {0x00,       0x20,     0x00,        0x08,
                                      0x00,       0x01,     0x10 ^ 0x21, 0x92 ^ 0x12,  // port 4242
                                      203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4,  7 ^ 0x42};
    m.append(reinterpret_cast<const char*>(mapped), sizeof mapped);
    // Leaves out the 20-byte header but already counts the 8-byte FINGERPRINT, because the
    // checksum covers this field: 32 - 20 + 8 = 20.
    const std::size_t length = m.size() - 20 + 8;
    m[2] = static_cast<char>(length >> 8);
    m[3] = static_cast<char>(length & 0xFF);
    boost::crc_32_type crc;
    crc.process_bytes(m.data(), m.size());
    const std::uint32_t fp = crc.checksum() ^ 0x5354554E;
    const unsigned char tail[8] = {0x80,
                                   0x28,
                                   0x00,
                                   0x04,
                                   static_cast<unsigned char>(fp >> 24),
                                   static_cast<unsigned char>(fp >> 16),
                                   static_cast<unsigned char>(fp >> 8),
                                   static_cast<unsigned char>(fp)};
    m.append(reinterpret_cast<const char*>(tail), sizeof tail);
    return m;
  }

  bool answers_;
  // Declared before the socket, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace portwick::testing
