#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/transport/quic/clock.hpp"
#include "keel/transport/quic/error.hpp"
#include "keel/transport/quic/identity.hpp"
#include "keel/transport/quic/settings.hpp"

namespace keel::transport::quic {

namespace detail {
class EndpointCore;
class ConnectionCore;
class StreamCore;
}  // namespace detail

using ErrorCode = boost::system::error_code;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

/// Decides whether a peer that proved `key` in the handshake may connect; false fails the
/// handshake with `KeyRefused`. Called on the endpoint's lock: it must not block or call back.
using VerifyKey = std::function<bool(const PublicKey& key)>;

struct EndpointConfig {
  SecretKey secret;
  /// Protocol labels (ALPN) a server offers, in order of preference. A client hello that names
  /// none of them is refused. Clients name theirs in `connect`.
  std::vector<std::string> alpn;
  TransportSettings transport;
  /// Local addresses, one UDP socket each; port 0 picks a free one.
  std::vector<UdpEndpoint> bind;
  /// Servers: which client keys may connect; empty accepts every key (the caller decides later).
  VerifyKey verify_peer;
  /// Servers accept incoming connections; a client-only endpoint drops unknown packets.
  bool server = true;
  /// Keys the stateless resets of this endpoint's connection ids; give the same value to a
  /// restarted endpoint so that its peers learn at once that their connections are gone.
  /// Empty: fresh random bytes.
  std::vector<std::uint8_t> reset_secret;
  /// Null: the steady clock.
  std::shared_ptr<QuicClock> clock;
};

/// What ended a connection: a CONNECTION_CLOSE (sent or received), an idle time-out, a
/// stateless reset, a handshake failure.
struct CloseInfo {
  QuicError error = QuicError::ClosedLocally;
  /// The close was an application close (code and reason are the application's).
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;
};

/// One network path of a connection.
struct PathInfo {
  UdpEndpoint local;
  UdpEndpoint remote;
  /// The path the connection sends on. The library keeps one path at a time (no multipath),
  /// so the single path is always the selected one.
  bool selected = true;
};

/// What the library and the endpoint know of a connection. Counters that the library does not
/// keep are absent, never estimated.
struct ConnectionStats {
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::chrono::nanoseconds latest_rtt{0};
  std::chrono::nanoseconds rtt_variation{0};
  std::uint64_t congestion_window = 0;
  std::uint64_t bytes_in_flight = 0;
  /// The library's delivery-rate sample, bytes per second; 0 before it has one.
  std::uint64_t delivery_rate = 0;
  std::uint64_t pto_count = 0;
  /// The largest UDP payload the path was found to carry (path MTU probing).
  std::uint64_t max_udp_payload = 0;
  /// Counted by the endpoint at its sockets.
  std::uint64_t udp_bytes_sent = 0;
  std::uint64_t udp_bytes_received = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  /// Stream payload handed to the library and delivered to readers.
  std::uint64_t stream_bytes_sent = 0;
  std::uint64_t stream_bytes_received = 0;
  /// Not kept by ngtcp2 0.12: always absent.
  std::optional<std::uint64_t> lost_packets;
  std::optional<std::uint64_t> congestion_events;
  std::optional<std::uint64_t> data_blocked_sent;
  std::optional<std::uint64_t> stream_data_blocked_sent;
  std::optional<std::uint64_t> max_stream_data_received;
  std::optional<std::uint64_t> max_data_received;
  std::optional<std::uint64_t> receive_timestamps;
  std::optional<std::uint64_t> bandwidth_estimate;
};

/// Counters of an endpoint's packet handling.
struct EndpointStats {
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_dropped = 0;
  std::uint64_t retries_sent = 0;
  std::uint64_t stateless_resets_sent = 0;
  std::uint64_t version_negotiations_sent = 0;
  std::uint64_t connections_refused = 0;
  /// Connections the endpoint still holds (open, closing or draining).
  std::uint64_t connections = 0;
};

/// One bidirectional stream: a byte stream for Asio and Beast (AsyncReadStream and
/// AsyncWriteStream). One read and one write may be pending at a time. Reading after the peer
/// finished gives `asio::error::eof`; a reset stream gives `StreamReset`; a closed connection
/// gives its close error. Handlers run on their associated executor, else the stream's.
/// Dropping the last handle before `finish` resets the stream.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Signature = void(ErrorCode, std::size_t);
  using Handler = boost::asio::any_completion_handler<Signature>;

  explicit Stream(std::shared_ptr<detail::StreamCore> core) noexcept;
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  executor_type get_executor() const noexcept;
  std::int64_t id() const noexcept;
  /// The application code the stream closed with: the first one either side sent (a peer's
  /// STOP_SENDING or RESET_STREAM, or this side's reset). Absent while the stream is open and
  /// when it closed cleanly. ngtcp2 0.12 reports a peer's STOP_SENDING only in the close, after
  /// this side's answering reset was acknowledged, so a write can fail before the code is here.
  std::optional<std::uint64_t> close_code() const;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b = first_buffer<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          start_read(b, Handler(std::move(handler)));
        },
        token, b);
  }

  /// Completes once the bytes are buffered for sending (some of them when the send window is
  /// nearly full); the transport sends them as flow and congestion control allow.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    boost::asio::const_buffer b = first_buffer<boost::asio::const_buffer>(buffers);
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, boost::asio::const_buffer b) {
          start_write(b, Handler(std::move(handler)));
        },
        token, b);
  }

  /// Ends the sending half after the buffered bytes (FIN). Idempotent.
  void finish();
  /// Abandons both halves with the application `code` (RESET_STREAM and STOP_SENDING).
  void reset(std::uint64_t code = 0);

 private:
  // One buffer per operation: a read or write may always do less than asked.
  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }
  void start_read(boost::asio::mutable_buffer b, Handler handler);
  /// What dropping the handle means: a reset before `finish`, else STOP_SENDING if unread.
  void release() noexcept;
  void start_write(boost::asio::const_buffer b, Handler handler);

  std::shared_ptr<detail::StreamCore> core_;
};

/// One QUIC connection of an endpoint. Shared by the tasks that use it; thread-safe. Dropping
/// the last handle closes it with code 0 and no reason.
class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core) noexcept;
  ~Connection();

  /// Completes when the handshake has completed (both keys proved, a label chosen) or failed.
  boost::asio::awaitable<tl::expected<void, ErrorCode>> handshake();
  /// The chosen protocol label; empty before the handshake completed.
  std::string alpn() const;
  /// The key the peer proved; absent before the handshake completed.
  std::optional<PublicKey> peer_key() const;
  bool is_server() const noexcept;

  /// The next stream the peer opened; fails with the close error once the connection ended.
  boost::asio::awaitable<tl::expected<Stream, ErrorCode>> accept_stream();
  /// A new stream; waits while the peer's stream limit is reached.
  boost::asio::awaitable<tl::expected<Stream, ErrorCode>> open_stream();

  std::vector<PathInfo> paths() const;
  ConnectionStats stats() const;

  /// Application close with `code` and `reason`. The first close wins: a connection that is
  /// already closed keeps its code and reason.
  void close(std::uint64_t code, std::string_view reason);
  /// Completes once the connection has ended, with what ended it.
  boost::asio::awaitable<CloseInfo> wait_closed();
  /// What ended the connection; absent while it is open.
  std::optional<CloseInfo> close_info() const;

  /// Clients: moves the connection to a new UDP socket on the same local address (a new source
  /// port), as a device whose address changed would.
  tl::expected<void, ErrorCode> migrate();

  /// Starts a TLS key update: later packets go out under the next generation of 1-RTT keys
  /// (a long session renews them this way). Fails with `InvalidConfig` before the handshake is
  /// confirmed or while the previous update is not yet confirmed by the peer.
  tl::expected<void, ErrorCode> update_keys();

 private:
  std::shared_ptr<detail::ConnectionCore> core_;
};

/// A UDP endpoint with its QUIC connections: it demultiplexes datagrams by connection id,
/// answers unknown short-header packets with stateless resets, validates addresses with Retry
/// when asked, and keeps closed connections in their closing or draining period. Datagrams go
/// out in GSO batches and come in GRO-coalesced where the kernel has them. Runs on the given
/// executor (any number of threads); thread-safe. Dropping the last handle closes it.
class Endpoint {
 public:
  /// Binds every address of `config`; a failure closes what was bound.
  static tl::expected<std::shared_ptr<Endpoint>, ErrorCode> bind(boost::asio::any_io_executor ex,
                                                                 EndpointConfig config);
  ~Endpoint();

  /// The endpoint's id: the public key of its secret key.
  PublicKey id() const;
  std::vector<UdpEndpoint> local_endpoints() const;

  /// The next incoming connection, before its handshake (see `Connection::handshake`). Fails
  /// with `EndpointClosed` once the endpoint is closed.
  boost::asio::awaitable<tl::expected<std::shared_ptr<Connection>, ErrorCode>> accept();

  /// A connection to `remote`, whose key must be `server_key`, naming the label `alpn` (none
  /// when empty). Completes when the handshake did.
  boost::asio::awaitable<tl::expected<std::shared_ptr<Connection>, ErrorCode>> connect(
      UdpEndpoint remote, PublicKey server_key, std::string alpn);

  /// Closes every connection with the application `code` and `reason`, stops accepting and,
  /// once the connections' closing periods are over, the sockets.
  void close(std::uint64_t code = 0, std::string_view reason = {});
  /// Completes once `close` finished.
  boost::asio::awaitable<void> wait_closed();
  /// Drops every connection and socket at once without telling the peers (a crashed process).
  void abandon();

  EndpointStats stats() const;
  /// Feeds one datagram as if it came from `from` to the first socket (the fuzz harness).
  void inject(const std::uint8_t* data, std::size_t size, const UdpEndpoint& from);

  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) noexcept;

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace keel::transport::quic
