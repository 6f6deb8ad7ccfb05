#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "portwick/frame.hpp"

namespace portwick::testing {

/// The server's end of one link, as a test drives it: a blocking loopback TCP client that
/// writes frames (or any bytes) and reads frames through the shared decoder.
class FrameClient {
 public:
  /// Connects to 127.0.0.1:`port`; throws boost::system::system_error when that fails.
  explicit FrameClient(std::uint16_t port);

  void send(FrameType type, std::string_view payload);
  /// Bytes as they are, for split, cut or malformed frames.
  void send_raw(std::string_view bytes);
  /// The hello: `token`, a newline, `offer`.
  void send_hello(std::string_view token, std::string_view offer);

  /// Blocks until a frame, the end of the stream (`EndOfStream`, or `CutShort` inside a
  /// frame), or a read error.
  tl::expected<Frame, FrameError> read(std::uint32_t max_length = kMaxFrameLength);

  /// Ends the sending direction; reading goes on.
  void shutdown_send();
  void close();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace portwick::testing
