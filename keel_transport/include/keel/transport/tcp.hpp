#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tl/expected.hpp>

#include "keel/core/io_error.hpp"

/// The socket layer of the server: the listening socket with the options the server needs, and
/// the options of every accepted connection. Knows nothing of HTTP or settings.
namespace keel::transport::tcp {

/// Socket options of a listener and its accepted connections.
struct TcpTuning {
  /// SO_SNDBUF in bytes; the system default when absent. Handed to the system as a signed
  /// 32-bit value (larger values are capped).
  std::optional<std::size_t> send_buffer;
  /// TCP keep-alive idle time (whole seconds are used); keep-alive is left alone when absent.
  std::optional<std::chrono::nanoseconds> keep_alive;
  /// Length of the queue of pending connections.
  std::uint32_t backlog = 1024;
  /// TCP_NODELAY on accepted sockets (always written, so false switches Nagle back on).
  bool no_delay = true;
};

/// Creates a close-on-exec, non-blocking listening socket for `addr` (IPv6 sockets also accept
/// IPv4 peers), with SO_REUSEADDR, the optional send buffer and the backlog, and hands it to
/// `ex`'s reactor. On failure the socket is closed and the system error returned (EADDRINUSE,
/// EACCES, ...).
tl::expected<boost::asio::ip::tcp::acceptor, core::IoError> bind_tcp(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::tcp::endpoint& addr,
    const TcpTuning& tuning);

/// Sets TCP_NODELAY and, when a keep-alive is given, SO_KEEPALIVE and TCP_KEEPIDLE on an
/// accepted socket. Stops at the first option that fails and returns its error.
tl::expected<void, core::IoError> tune_accepted(boost::asio::ip::tcp::socket& socket,
                                                const TcpTuning& tuning);

/// Accepts one connection on `acceptor` as a close-on-exec, non-blocking socket (so child
/// processes never inherit it), waiting until one is there. The socket runs on `ex`.
/// Completes with the socket and its peer address, or the accept error.
struct Accepted {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};
boost::asio::awaitable<tl::expected<Accepted, core::IoError>> accept(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& ex);

/// `accept` without the wait: the next connection the system holds for `acceptor` (which must
/// be non-blocking, as `bind_tcp` makes it), or nullopt when none is waiting.
tl::expected<std::optional<Accepted>, core::IoError> try_accept(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& ex);

/// The inode of the socket at the other end of `socket`, a connection from a program on this
/// computer, as the kernel's socket diagnostics give it; nullopt when it cannot be told.
std::optional<std::uint64_t> peer_socket_inode(const boost::asio::ip::tcp::socket& socket);

/// Whether process `pid` holds the socket whose inode is `inode` (a walk over its descriptors).
bool process_holds_socket(int pid, std::uint64_t inode);

/// Ignores SIGPIPE for the whole process (writes to a vanished peer are errors, never signals).
/// Idempotent and thread-safe.
void ignore_sigpipe() noexcept;

}  // namespace keel::transport::tcp
