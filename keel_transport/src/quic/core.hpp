#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "keel/transport/quic/endpoint.hpp"
#include "quic/waits.hpp"

namespace keel::transport::quic::detail {

class EndpointCore;
class ConnectionCore;

/// Connection ids this transport issues; short headers are decoded with this length.
inline constexpr std::size_t kCidLength = 16;
/// Every datagram is written into a buffer of the largest payload the library probes for, so
/// path MTU probes (larger than the current path size) fit.
inline constexpr std::size_t kMaxUdpPayload = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
/// The most one sendmsg carries (a GSO batch, or one loopback datagram): the largest UDP
/// payload of an IPv4 datagram.
inline constexpr std::size_t kMaxBatchBytes = 65507;
/// Datagrams in one GSO batch: the kernel's limit (UDP_MAX_SEGMENTS).
inline constexpr std::size_t kMaxSegments = 64;
/// Datagrams one receive call takes (recvmmsg), and the room for each: a GRO batch or the largest
/// UDP payload.
inline constexpr std::size_t kRecvMessages = 8;
inline constexpr std::size_t kRecvSlot = 65536;
/// Batches one flush hands to the kernel in one call (sendmmsg); the send buffer has a slot of
/// `kMaxBatchBytes` for each.
inline constexpr std::size_t kSendMessages = 8;
/// Batches a full socket keeps for later.
inline constexpr std::size_t kMaxPending = 2 * kSendMessages;
/// Stream bytes are buffered in chunks of this size, both ways.
inline constexpr std::size_t kChunk = 64 * 1024;
/// Emptied chunks an endpoint keeps for reuse (allocating and trimming them cost page faults).
inline constexpr std::size_t kSpareChunks = 64;

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(std::shared_ptr<ConnectionCore> conn, std::int64_t id);

  std::shared_ptr<ConnectionCore> conn;
  std::int64_t id;

  // Receiving: bytes not yet read, in chunks filled in order; `rx_pos` into the first. Bytes
  // that find a pending read with room go straight into its buffer instead (`read.filled()`).
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_pos = 0;
  std::size_t rx_bytes = 0;
  bool deliver_queued = false;
  bool rx_fin = false;
  std::optional<ErrorCode> rx_error;
  IoSlot<boost::asio::mutable_buffer> read;

  // Sending: chunks hold bytes from `chunks_base` (acknowledged bytes are dropped); their
  // storage never moves, since the library keeps pointers until the bytes are acknowledged.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_base = 0;
  std::uint64_t written = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  std::optional<ErrorCode> tx_error;
  /// The application code the stream closed with (the first one either side sent).
  std::optional<std::uint64_t> close_code;
  IoSlot<boost::asio::const_buffer> write;
  bool in_send_queue = false;
  bool blocked = false;
  bool closed = false;

  bool has_tx() const noexcept {
    return !tx_error && !blocked && (sent < written || (fin_requested && !fin_sent));
  }
};

class ConnectionCore;

/// Under the endpoint's lock: queue `s` for sending when it has bytes or a FIN to send.
void queue_send(ConnectionCore& c, const std::shared_ptr<StreamCore>& s);
/// Under the lock: complete a pending read from the receive buffer (or with EOF or an error),
/// giving the read bytes back to the peer as flow-control credit.
void deliver(ConnectionCore& c, StreamCore& s);
/// Under the lock: buffer as much of a pending write as the send window allows.
void accept_write(ConnectionCore& c, StreamCore& s, std::uint64_t window);
/// Under the lock: end both halves of `s` with `ec`.
void fail_stream(ConnectionCore& c, StreamCore& s, ErrorCode ec);

enum class ConnState { Handshaking, Open, Closing, Draining, Gone };

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  explicit ConnectionCore(std::shared_ptr<EndpointCore> ep);
  ~ConnectionCore();

  std::shared_ptr<EndpointCore> ep;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  /// 1-RTT keys get fast AES-GCM contexts (the endpoint's setting, where available).
  bool fast_aead = false;
  std::size_t sock = 0;
  /// The largest datagram this connection writes: the probing maximum, or on loopback what the
  /// interface carries (the library's path MTU probing stops at `kMaxUdpPayload`).
  std::size_t max_payload = kMaxUdpPayload;
  ConnState state = ConnState::Handshaking;
  bool confirmed = false;
  /// The handshake succeeded: for a client, also confirmed by the server (in TLS 1.3 the
  /// server checks the client's key after the client has finished).
  bool established = false;
  std::optional<CloseInfo> close_info;
  std::string alpn;
  std::string client_alpn;
  std::optional<PublicKey> peer_key;
  std::optional<PublicKey> expected_key;
  bool key_refused = false;
  bool alpn_refused = false;
  bool got_reset = false;
  std::vector<std::string> cids;
  std::unique_ptr<QuicTimer> timer;
  std::vector<std::uint8_t> close_packet;
  std::uint64_t packets_while_closing = 0;
  std::uint64_t drain_deadline = 0;

  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming;
  std::deque<std::shared_ptr<StreamCore>> send_queue;
  WaitSet handshake_waits, stream_waits, open_waits, closed_waits;
  bool in_flush_list = false;
  bool flush_posted = false;
  /// For the keep-alive room (see flush): when this connection last wrote a packet, whether a
  /// packet came in and whether a probe timer fired since its last flush.
  std::uint64_t last_sent = 0;
  bool received = false;
  bool probes_due = false;

  ConnectionStats counters;
};

struct Socket {
  boost::asio::ip::udp::socket sock;
  UdpEndpoint local;
  ngtcp2_sockaddr_union local_sa{};
  ngtcp2_socklen local_len = 0;
  bool read_armed = false;
  bool write_armed = false;
  /// The kernel segments a batch of equal datagrams (UDP GSO) / hands them over together (GRO).
  bool gso = true;
  bool gro = false;
  /// Datagrams the kernel could not take yet (each one, or a GSO batch of `segment`-byte ones),
  /// in order; sent first when the socket is writable. At most `kMaxPending`: beyond, a datagram
  /// is lost, as in a full router queue.
  struct Pending {
    std::vector<std::uint8_t> data;
    UdpEndpoint to;
    std::size_t segment = 0;
  };
  std::deque<Pending> pending;
};

/// One sendmsg's worth of a flush (a datagram or a GSO batch) at `offset` in the send buffer.
struct Outgoing {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::size_t segment = 0;
  std::size_t sock = 0;
  UdpEndpoint to;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(boost::asio::any_io_executor ex, EndpointConfig config);
  ~EndpointCore();

  boost::asio::any_io_executor ex;
  EndpointConfig config;
  std::shared_ptr<QuicClock> clock;
  std::array<std::uint8_t, 32> secret{};
  gnutls_certificate_credentials_t cred = nullptr;
  std::vector<gnutls_datum_t> alpn_datums;

  mutable std::mutex mu;
  std::vector<std::unique_ptr<Socket>> sockets;
  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> by_cid;
  std::set<std::shared_ptr<ConnectionCore>> conns;
  std::deque<std::shared_ptr<ConnectionCore>> accept_queue;
  WaitSet accept_waits, closed_waits;
  bool closing = false;
  bool closed = false;
  EndpointStats counters;
  std::vector<std::shared_ptr<ConnectionCore>> flush_list;
  /// Streams that received bytes in the current batch of datagrams.
  std::vector<std::shared_ptr<StreamCore>> to_deliver;
  /// One receive buffer for every socket (reads happen under `mu`): `kRecvMessages` slots of
  /// `kRecvSlot` bytes, one datagram (or GRO batch) each.
  std::vector<std::uint8_t> rx_buffer = std::vector<std::uint8_t>(kRecvMessages * kRecvSlot);
  std::vector<std::uint8_t> tx_buffer = std::vector<std::uint8_t>(kSendMessages * kMaxBatchBytes);
  std::vector<std::vector<std::uint8_t>> spare_chunks;
  /// What a loopback datagram carries, IPv4 and IPv6, once asked.
  std::array<std::optional<std::size_t>, 2> loopback_payloads;

  /// The largest datagram a connection to `remote` writes (see `ConnectionCore::max_payload`).
  std::size_t payload_for(const UdpEndpoint& remote);

  /// An empty chunk with room for `kChunk` bytes; `recycle` takes a chunk back.
  std::vector<std::uint8_t> take_chunk();
  void recycle(std::vector<std::uint8_t>&& chunk);

  // All below: under `mu`.
  tl::expected<void, ErrorCode> open_socket(const UdpEndpoint& at);
  void arm_read(std::size_t i);
  void on_readable(std::size_t i);
  /// Reads on soon, without waiting for the socket to signal again.
  void continue_read(std::size_t i);
  void handle_datagram(std::size_t i, const std::uint8_t* data, std::size_t size,
                       const UdpEndpoint& from, const ngtcp2_sockaddr* sa, ngtcp2_socklen salen);
  void accept_initial(std::size_t i, const std::uint8_t* data, std::size_t size,
                      const UdpEndpoint& from, const ngtcp2_sockaddr* sa, ngtcp2_socklen salen);
  void send_stateless_reset(std::size_t i, const std::uint8_t* data, std::size_t size,
                            const UdpEndpoint& from);
  /// Sends one datagram (or a GSO batch of `segment`-byte ones); false when the socket is full
  /// (the datagram is kept while there is room, see `Socket::pending`).
  bool send_datagram(std::size_t i, const std::uint8_t* data, std::size_t size,
                     const UdpEndpoint& to, std::size_t segment = 0);
  /// Sends batches from `base` in order, several to one socket in one call; false when a socket
  /// is full (what did not go is kept as with `send_datagram`).
  bool send_batches(const std::uint8_t* base, const Outgoing* batches, std::size_t count);
  /// Keeps a datagram for when socket `i` has room, if there is room for it.
  void keep(std::size_t i, const std::uint8_t* data, std::size_t size, const UdpEndpoint& to,
            std::size_t segment);
  void arm_write(std::size_t i);
  std::size_t socket_for(const ngtcp2_addr& local, std::size_t fallback) const;

  tl::expected<std::shared_ptr<ConnectionCore>, ErrorCode> new_client(const UdpEndpoint& remote,
                                                                      const PublicKey& key,
                                                                      std::string alpn);
  /// A new connection's TLS session, keep-alive and timer; then it is the endpoint's.
  tl::expected<void, ErrorCode> start(const std::shared_ptr<ConnectionCore>& c,
                                      const ngtcp2_cid& scid);
  /// Answers a first Initial with a CONNECTION_CLOSE of `code`, keeping no state.
  void refuse(std::size_t i, const ngtcp2_pkt_hd& hd, const UdpEndpoint& from, std::uint64_t code);
  void register_cid(const std::shared_ptr<ConnectionCore>& c, const std::uint8_t* data,
                    std::size_t len);
  void unregister_cid(const std::uint8_t* data, std::size_t len);

  void read_packet(const std::shared_ptr<ConnectionCore>& c, std::size_t i, const ngtcp2_path& path,
                   const std::uint8_t* data, std::size_t size);
  void flush(const std::shared_ptr<ConnectionCore>& c);
  /// Flushes `c` again soon, after what is ready to run (received ACKs among it).
  void continue_flush(const std::shared_ptr<ConnectionCore>& c);
  void flush_pending();
  /// Flushes the connections that have something to send, leaving reads to `flush_pending`.
  void flush_scheduled();
  void arm_timer(const std::shared_ptr<ConnectionCore>& c);
  void on_timer(const std::shared_ptr<ConnectionCore>& c);
  /// Ends `c` after a library error `rv` (or a reset, idle time-out, ...).
  void fail(const std::shared_ptr<ConnectionCore>& c, int rv);
  void close_connection(const std::shared_ptr<ConnectionCore>& c, std::uint64_t code,
                        std::string_view reason);
  /// Sends a CONNECTION_CLOSE and keeps `c` for its closing period.
  void send_close(const std::shared_ptr<ConnectionCore>& c, const ngtcp2_connection_close_error& cc,
                  CloseInfo info);
  /// Ends `c` at once, without a packet (idle time-out, a crashed endpoint, ...).
  void end_silently(const std::shared_ptr<ConnectionCore>& c, QuicError error);
  void enter_draining(const std::shared_ptr<ConnectionCore>& c, CloseInfo info);
  void set_closed(const std::shared_ptr<ConnectionCore>& c, CloseInfo info);
  void remove(const std::shared_ptr<ConnectionCore>& c);
  void maybe_finish_close();
  void abandon();
  void schedule_flush(const std::shared_ptr<ConnectionCore>& c);

  template <class Ready>
  boost::asio::awaitable<void> wait(WaitSet& set, std::shared_ptr<void> keep, Ready ready);
};

}  // namespace keel::transport::quic::detail
