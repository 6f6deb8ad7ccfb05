#pragma once
// What the door's one-stream exchanges share with the web door's offers: reading a stream to
// its end, the transport's words for a failed write, and reading a join request (a lobby
// request nests one).

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <tl/expected.hpp>

#include "keel/core/json_reader.hpp"
#include "keel/server/remote/door/pairing.hpp"

namespace keel::server::remote::door {

// The stream's receive half to its end, at most `limit` bytes: "stream too long" beyond it,
// "read error: " and the transport's text when reading fails.
boost::asio::awaitable<tl::expected<std::string, std::string>> read_to_end(
    transport::quic::Stream& s, std::size_t limit);
// How long a stopped write waits for the transport to learn the peer's code, and how often it
// looks.
inline constexpr std::chrono::milliseconds kStopCodeWait{1000};
inline constexpr std::chrono::milliseconds kStopCodePoll{10};
// The transport's words for a failed write on `stream`: "sending stopped by peer: error N" (N the
// application code the peer stopped the stream with), "connection lost" or "closed stream".
boost::asio::awaitable<std::string> write_failure(const boost::system::error_code& ec,
                                                  const transport::quic::Stream& stream);
// A JoinRequest record (object or array form) at the reader's position.
bool read_join_fields(core::json::Reader& r, JoinRequest& out);

}  // namespace keel::server::remote::door
