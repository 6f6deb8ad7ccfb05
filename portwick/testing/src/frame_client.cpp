/*
 * Drives one loopback connection with blocking calls, using the same frame_header() and
 * FrameDecoder as Link and BufferedReader. Connecting and writing throw on failure, while read()
 * returns its failures as a FrameError.
 */
#include "portwick/testing/frame_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

namespace portwick::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

FrameClient::FrameClient(std::uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

void FrameClient::send(FrameType type, std::string_view payload) {
  const auto header = frame_header(type, payload.size());
  asio::write(socket_, asio::buffer(header));
  send_raw(payload);
}

void FrameClient::send_raw(std::string_view bytes) {
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
}

void FrameClient::send_hello(std::string_view token, std::string_view offer) {
  std::string payload(token);
  // The server splits at the first newline, so the offer may contain more of them but the token
  // may not.
  payload += '\n';
  payload += offer;
  send(FrameType::Hello, payload);
}

tl::expected<Frame, FrameError> FrameClient::read(std::uint32_t max_length) {
  // A fresh decoder for each call loses nothing: room() never reaches past the current frame, so
  // bytes of the next one stay in the socket.
  FrameDecoder decoder(max_length);
  for (;;) {
    const auto room = decoder.room();
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec) {
      const FrameErrc end = decoder.mid_frame() ? FrameErrc::CutShort : FrameErrc::EndOfStream;
      // A reset peer is an end of the link as much as an orderly close.
      if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        return tl::unexpected(FrameError{end});
      }
      return tl::unexpected(FrameError{FrameErrc::ReadFailed, ec.value()});
    }
    // The read may give fewer bytes than asked; without a whole frame the loop reads on.
    auto r = decoder.commit(n);
    if (!r) return tl::unexpected(r.error());
    if (*r) return std::move(**r);
  }
}

void FrameClient::shutdown_send() {
  boost::system::error_code ignored;
  // The peer sees the end of the stream after the bytes already sent.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void FrameClient::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace portwick::testing
