#pragma once

// The browser's end of a data channel in the web door's tests: the stand-in Portwick
// (fake_portwick) connects here once it answered an offer "browser=127.0.0.1:PORT" and relays
// link frames both ways unchanged.

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keel/server/remote/web/stream.hpp"
#include "portwick/frame.hpp"

namespace keel::server::remote::web_door::testing {

class Browser {
 public:
  Browser()
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        socket_(io_) {}
  /// The offer that makes the stand-in connect here.
  std::string offer() const {
    return "browser=127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void accept() { acceptor_.accept(socket_); }
  void link(portwick::FrameType type, std::string_view payload) {
    boost::asio::write(socket_, boost::asio::buffer(portwick::encode_frame(type, payload)));
  }
  void send(std::uint32_t stream, Kind kind, std::string_view payload) {
    link(portwick::FrameType::Data, frame(stream, kind, payload));
  }
  /// The next web-door frame; none once the link ended.
  std::optional<std::string> next() {
    for (;;) {
      auto room = decoder_.room();
      if (room.empty()) return std::nullopt;
      boost::system::error_code ec;
      if (limit_) {
        // Asio's blocking read waits past SO_RCVTIMEO: wait for the bytes here.
        pollfd p{socket_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit_->count() * 1000)) == 0) {
          timed_out_ = true;
          return std::nullopt;
        }
      }
      const auto n = socket_.read_some(boost::asio::buffer(room.data(), room.size()), ec);
      if (ec) return std::nullopt;
      auto got = decoder_.commit(n);
      if (!got) return std::nullopt;
      if (*got) return std::move((*got)->payload);
    }
  }
  /// Reads give up after `limit` (then `next` gives none and `timed_out` is true).
  void limit_reads(std::chrono::seconds limit) { limit_ = limit; }
  bool timed_out() const { return timed_out_; }
  /// Ends the data channel from the browser's side.
  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
  portwick::FrameDecoder decoder_;
  std::optional<std::chrono::seconds> limit_;
  bool timed_out_ = false;
};

}  // namespace keel::server::remote::web_door::testing
