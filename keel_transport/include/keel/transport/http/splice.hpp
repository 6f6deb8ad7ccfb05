#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/io_error.hpp"
#include "keel/transport/http/message.hpp"

/// Moving a body from one socket to another through a pipe, so that its bytes stay in the
/// kernel (splice). For bodies whose source is a plain TCP connection of the server's own.
namespace keel::transport::http {

/// The socket a spliced body is read from, seen from the loop that moves it.
struct SpliceFrom {
  /// The socket's descriptor (non-blocking), or the failure that closed it under the body (a
  /// deadline); asked before every use.
  std::function<tl::expected<int, core::IoError>()> fd;
  /// Completes once the socket has bytes again, or with the failure that ends the body (a
  /// deadline, an idle limit).
  std::function<boost::asio::awaitable<std::optional<core::IoError>>()> readable;
  /// The failure when the socket ends before the body does.
  std::string_view ended_early;
};

/// The bytes that a pipe holds at most (more is asked of the system; what it grants counts).
inline constexpr std::size_t kSplicePipeSize = 1024 * 1024;

/// Sends `head` (bytes of the body that were already read off the source), then moves the rest
/// of `length` from `from` to `sink`. At most one pipe's bytes are in flight. Runs wherever the
/// caller runs; both sockets must be left alone meanwhile. splice cannot be told MSG_NOSIGNAL:
/// the process must ignore SIGPIPE.
boost::asio::awaitable<SpliceEnd> splice_between(SpliceFrom from, SpliceSink& sink,
                                                 std::string_view head, std::uint64_t length);

}  // namespace keel::transport::http
