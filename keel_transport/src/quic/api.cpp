/*
 * Implements the public QUIC objects (streams, connections and the endpoint) as thin handles over
 * shared core state driven by ngtcp2. One mutex per endpoint guards that state: a call locks it,
 * changes the core or the ngtcp2 connection, then flushes so that resulting packets go out.
 * Coroutines wait through EndpointCore::wait, which tests its condition under the lock but returns
 * without holding it, so callers lock again and recheck what they need. No lock is held across a
 * co_await. Destroying a handle ends what it stands for: a stream is reset or stops reading, and a
 * connection or endpoint is closed.
 */
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "keel/transport/quic/endpoint.hpp"
#include "quic/core.hpp"
#include "quic/tls.hpp"

namespace keel::transport::quic {

namespace asio = boost::asio;
using detail::ConnState;

namespace detail {

// Suspends until `ready` holds. The test and the registration in `set` happen under one lock, so a
// change made between them cannot be missed. The lock is free again when this returns, so another
// waiter may already have used up what `ready` saw.
template <class Ready>
asio::awaitable<void> EndpointCore::wait(WaitSet& set, std::shared_ptr<void> keep, Ready ready) {
  // A wake only means "look again".
  for (bool done = false; !done;) {
    auto initiate = [this, &set, &ready, &keep, &done](auto handler) {
      std::lock_guard lock(mu);
      if (ready()) {
        done = true;
        // Posted, not called, so the coroutine does not resume inside this initiation while the
        // mutex is held.
        post_completion(std::move(handler), ex, ErrorCode());
        return;
      }
      set.add(WaitHandler(std::move(handler)), ex, mu, keep);
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(ErrorCode)>(
        std::move(initiate), asio::use_awaitable);
  }
}

}  // namespace detail

namespace {

// Reads guarded fields, so the endpoint's mutex must be held; wait's conditions may use it because
// they run under that lock.
bool ended(const detail::ConnectionCore& c) {
  return c.close_info.has_value() || c.state == ConnState::Gone;
}

// Falls back to ClosedLocally when the connection is gone without a recorded reason.
ErrorCode close_error(const detail::ConnectionCore& c) {
  return ErrorCode(c.close_info ? c.close_info->error : QuicError::ClosedLocally);
}

}  // namespace

// --- Stream ---------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<detail::StreamCore> core) noexcept : core_(std::move(core)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The stream held until now is given up before its core is replaced; otherwise its peer would
    // not be told.
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

Stream::~Stream() { release(); }

// Dropping a stream that was not finished resets it, so the peer cannot take a cut-off message for
// a whole one. A finished stream keeps sending what is queued, and only its reading side is shut
// down. A moved-from stream has no core and does nothing.
void Stream::release() noexcept {
  if (!core_) return;
  if (!core_->fin_requested) {
    reset(0);
    return;
  }
  // Nobody reads any more: tell the peer to stop sending, so its flow control is not stuck.
  auto& c = *core_->conn;
  std::lock_guard lock(c.ep->mu);
  // Nothing needs stopping once the peer's data has ended, by its fin or an error, or once the
  // stream or connection is over.
  if (!core_->rx_fin && !core_->rx_error && !core_->closed && c.conn && !ended(c)) {
    ngtcp2_conn_shutdown_stream_read(c.conn, core_->id, 0);
    c.ep->schedule_flush(c.shared_from_this());
    c.ep->flush_pending();
  }
}

Stream::executor_type Stream::get_executor() const noexcept { return core_->conn->ep->ex; }

std::int64_t Stream::id() const noexcept { return core_->id; }

std::optional<std::uint64_t> Stream::close_code() const {
  std::lock_guard lock(core_->conn->ep->mu);
  return core_->close_code;
}

// Starts one read; a second one while the first is pending completes with in_progress and 0 bytes,
// leaving the first untouched. As with other Asio operations, the buffer must stay valid until the
// handler runs.
void Stream::start_read(asio::mutable_buffer b, Handler handler) {
  auto& c = *core_->conn;
  auto& ep = *c.ep;
  std::lock_guard lock(ep.mu);
  if (core_->read.pending()) {
    detail::post_completion(std::move(handler), ep.ex, ErrorCode(asio::error::in_progress),
                            std::size_t{0});
    return;
  }
  core_->read.set(std::move(handler), b, ep.ex, ep.mu, core_);
  // An empty buffer completes at once without error, even on an ended connection, and takes no
  // data.
  if (b.size() == 0) {
    core_->read.complete({}, 0);
    return;
  }
  // A read begun after the connection ended would have nothing left to wake it, so the close
  // reason becomes the stream's error. A fin or error already recorded is kept.
  if (ended(c) && !core_->rx_error && !core_->rx_fin) core_->rx_error = close_error(c);
  detail::deliver(c, *core_);
  if (!ended(c)) {
    ep.schedule_flush(c.shared_from_this());
    ep.flush_pending();
  }
}

// Mirrors start_read: one write at a time, and an ended connection supplies the error. The
// configured send window is passed along as the limit for what accept_write takes.
void Stream::start_write(asio::const_buffer b, Handler handler) {
  auto& c = *core_->conn;
  auto& ep = *c.ep;
  std::lock_guard lock(ep.mu);
  if (core_->write.pending()) {
    detail::post_completion(std::move(handler), ep.ex, ErrorCode(asio::error::in_progress),
                            std::size_t{0});
    return;
  }
  if (ended(c) && !core_->tx_error) core_->tx_error = close_error(c);
  core_->write.set(std::move(handler), b, ep.ex, ep.mu, core_);
  detail::accept_write(c, *core_, ep.config.transport.send_window);
  if (!ended(c)) {
    ep.schedule_flush(c.shared_from_this());
    ep.flush_pending();
  }
}

// Asks for the end of the sending side after the data written so far. Repeated calls do nothing,
// nor does a call after reset, which sets the same flag.
void Stream::finish() {
  auto& c = *core_->conn;
  auto& ep = *c.ep;
  std::lock_guard lock(ep.mu);
  if (core_->fin_requested) return;
  core_->fin_requested = true;
  detail::queue_send(c, core_);
  if (!ended(c)) {
    ep.schedule_flush(c.shared_from_this());
    ep.flush_pending();
  }
}

void Stream::reset(std::uint64_t code) {
  auto& c = *core_->conn;
  auto& ep = *c.ep;
  std::lock_guard lock(ep.mu);
  // Both flags are set even when the connection has ended, so a later finish sends nothing and the
  // destructor does not reset again.
  core_->fin_requested = true;
  core_->fin_sent = true;
  if (ended(c) || core_->closed) return;
  // Shuts down both directions: the peer is told that sending was abandoned and is asked to stop
  // sending as well.
  ngtcp2_conn_shutdown_stream(c.conn, core_->id, code);
  ep.schedule_flush(c.shared_from_this());
  ep.flush_pending();
}

// --- Connection -----------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) noexcept
    : core_(std::move(core)) {}

// Dropping the handle closes the connection with code 0, even while streams taken from it are
// still held, so keep it for as long as they are used.
Connection::~Connection() { close(0, {}); }

// Success is tested before the end: a connection that was established and closed before this
// coroutine resumed still counts as a completed handshake, and its close shows up in the next
// call.
asio::awaitable<tl::expected<void, ErrorCode>> Connection::handshake() {
  auto& ep = *core_->ep;
  auto done = [c = core_.get()] { return ended(*c) || c->established; };
  co_await ep.wait(core_->handshake_waits, core_, done);
  std::lock_guard lock(ep.mu);
  if (core_->established) co_return tl::expected<void, ErrorCode>();
  co_return tl::unexpected(close_error(*core_));
}

std::string Connection::alpn() const {
  std::lock_guard lock(core_->ep->mu);
  return core_->alpn;
}

std::optional<PublicKey> Connection::peer_key() const {
  std::lock_guard lock(core_->ep->mu);
  if (core_->state == ConnState::Handshaking) return std::nullopt;
  return core_->peer_key;
}

bool Connection::is_server() const noexcept { return core_->server; }

// Two callers can be woken for one stream; the one that finds the queue empty waits again. Streams
// already queued are handed out even after the connection has ended, and only then does the close
// error appear.
asio::awaitable<tl::expected<Stream, ErrorCode>> Connection::accept_stream() {
  auto& ep = *core_->ep;
  for (;;) {
    co_await ep.wait(core_->stream_waits, core_,
                     [c = core_.get()] { return !c->incoming.empty() || ended(*c); });
    std::lock_guard lock(ep.mu);
    if (!core_->incoming.empty()) {
      auto s = std::move(core_->incoming.front());
      core_->incoming.pop_front();
      co_return Stream(std::move(s));
    }
    if (ended(*core_)) co_return tl::unexpected(close_error(*core_));
  }
}

// Waits until the connection is open and the peer's limit allows another bidirectional stream.
// Nothing is flushed here, because in QUIC the peer learns of a stream from its first frame.
asio::awaitable<tl::expected<Stream, ErrorCode>> Connection::open_stream() {
  auto& ep = *core_->ep;
  for (;;) {
    co_await ep.wait(core_->open_waits, core_, [c = core_.get()] {
      return ended(*c) ||
             (c->state == ConnState::Open && ngtcp2_conn_get_streams_bidi_left(c->conn) > 0);
    });
    std::lock_guard lock(ep.mu);
    if (ended(*core_)) co_return tl::unexpected(close_error(*core_));
    if (core_->state != ConnState::Open) continue;
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(core_->conn, &id, nullptr);
    // Another caller may have used the last free stream between the wait and this lock, so this
    // goes back to waiting rather than failing.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) continue;
    if (rv != 0) co_return tl::unexpected(ErrorCode(QuicError::StreamLimit));
    auto s = std::make_shared<detail::StreamCore>(core_, id);
    // Registered under the same lock that opened it, so no other holder of the lock sees an open
    // stream missing from the map.
    core_->streams.emplace(id, s);
    co_return Stream(std::move(s));
  }
}

// Gives at most one entry, the path in use, and none when there is no ngtcp2 connection or it is
// gone.
std::vector<PathInfo> Connection::paths() const {
  std::lock_guard lock(core_->ep->mu);
  std::vector<PathInfo> out;
  if (!core_->conn || core_->state == ConnState::Gone) return out;
  const auto* p = ngtcp2_conn_get_path(core_->conn);
  if (!p) return out;
  PathInfo info;
  auto copy = [](const ngtcp2_addr& a, UdpEndpoint& to) {
    // An address that is empty or too large for the endpoint type is skipped, leaving that side at
    // its default value.
    if (a.addrlen > 0 && a.addrlen <= to.capacity()) {
      std::memcpy(to.data(), a.addr, a.addrlen);
      to.resize(a.addrlen);
    }
  };
  copy(p->local, info.local);
  copy(p->remote, info.remote);
  out.push_back(info);
  return out;
}

// Starts from the connection's own counters and adds ngtcp2's figures, whose times are in
// nanoseconds. Without an ngtcp2 connection the counters alone are returned.
ConnectionStats Connection::stats() const {
  std::lock_guard lock(core_->ep->mu);
  ConnectionStats s = core_->counters;
  if (!core_->conn) return s;
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(core_->conn, &st);
  s.smoothed_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  // ngtcp2 keeps UINT64_MAX here until it has a first sample; that is reported as 0 instead of an
  // enormous duration.
  s.min_rtt = std::chrono::nanoseconds(st.min_rtt == UINT64_MAX ? 0 : st.min_rtt);
  s.latest_rtt = std::chrono::nanoseconds(st.latest_rtt);
  s.rtt_variation = std::chrono::nanoseconds(st.rttvar);
  s.congestion_window = st.cwnd;
  s.bytes_in_flight = st.bytes_in_flight;
  s.delivery_rate = st.delivery_rate_sec;
  s.pto_count = st.pto_count;
  s.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(core_->conn);
  return s;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& ep = *core_->ep;
  std::lock_guard lock(ep.mu);
  ep.close_connection(core_, code, reason);
  ep.flush_pending();
}

asio::awaitable<CloseInfo> Connection::wait_closed() {
  auto& ep = *core_->ep;
  co_await ep.wait(core_->closed_waits, core_, [c = core_.get()] { return ended(*c); });
  std::lock_guard lock(ep.mu);
  co_return core_->close_info.value_or(CloseInfo{});
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(core_->ep->mu);
  return core_->close_info;
}

// Moves an open client connection to a new local port while the peer's address stays the same.
// Servers and connections in another state are refused.
tl::expected<void, ErrorCode> Connection::migrate() {
  auto& ep = *core_->ep;
  std::lock_guard lock(ep.mu);
  if (core_->server || core_->state != ConnState::Open) {
    return tl::unexpected(ErrorCode(QuicError::InvalidConfig));
  }
  auto at = ep.sockets[core_->sock]->local;
  // Port 0 lets the system pick a free port on the same local address.
  at.port(0);
  if (auto r = ep.open_socket(at); !r) return r;
  // Relies on open_socket appending the new socket at the end of the list.
  const auto i = ep.sockets.size() - 1;
  const auto* cur = ngtcp2_conn_get_path(core_->conn);
  ngtcp2_sockaddr_union remote{};
  // Copied out because `cur` points into the ngtcp2 connection, which the migration call below may
  // change.
  std::memcpy(&remote, cur->remote.addr, cur->remote.addrlen);
  ngtcp2_path path{{&ep.sockets[i]->local_sa.sa, ep.sockets[i]->local_len},
                   {&remote.sa, cur->remote.addrlen},
                   nullptr};
  const int rv = ngtcp2_conn_initiate_immediate_migration(core_->conn, &path, ep.clock->now_ns());
  if (rv != 0) return tl::unexpected(ErrorCode(QuicError::InvalidConfig));
  // Switched only after ngtcp2 has accepted the new path; on failure the connection stays with its
  // old socket.
  core_->sock = i;
  ep.flush(core_);
  return {};
}

tl::expected<void, ErrorCode> Connection::update_keys() {
  auto& ep = *core_->ep;
  std::lock_guard lock(ep.mu);
  // The state is tested first, so ngtcp2 is asked only on an open connection. It can still refuse,
  // for example while an earlier key update is unconfirmed, and both cases give the same error.
  if (core_->state != ConnState::Open ||
      ngtcp2_conn_initiate_key_update(core_->conn, ep.clock->now_ns()) != 0) {
    return tl::unexpected(ErrorCode(QuicError::InvalidConfig));
  }
  ep.flush(core_);
  return {};
}

// --- Endpoint -------------------------------------------------------------------------------

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) noexcept : core_(std::move(core)) {}

Endpoint::~Endpoint() { close(); }

namespace {

bool no_ipv6(const ErrorCode& ec) {
  return ec == ErrorCode(QuicError::BindFailed) ||
         ec == ErrorCode(EAFNOSUPPORT, boost::system::system_category()) ||
         ec == ErrorCode(EADDRNOTAVAIL, boost::system::system_category());
}

}  // namespace

// Checks the configuration, prepares the credentials and opens a socket for each address. A server
// needs at least one protocol label; a client may have none, since connect is given its own.
tl::expected<std::shared_ptr<Endpoint>, ErrorCode> Endpoint::bind(asio::any_io_executor ex,
                                                                  EndpointConfig config) {
  if (config.bind.empty() || (config.server && config.alpn.empty())) {
    return tl::unexpected(ErrorCode(QuicError::InvalidConfig));
  }
  for (const auto& label : config.alpn) {
    // TLS stores a label's length in one byte and forbids empty labels, hence 1 to 255.
    if (label.empty() || label.size() > 255) {
      return tl::unexpected(ErrorCode(QuicError::InvalidConfig));
    }
  }
  auto core = std::make_shared<detail::EndpointCore>(std::move(ex), std::move(config));
  auto cred = detail::make_credentials(core->config.secret);
  if (!cred) return tl::unexpected(cred.error());
  core->cred = *cred;
  std::lock_guard lock(core->mu);
  for (const auto& at : core->config.bind) {
    auto r = core->open_socket(at);
    // A machine without IPv6 still serves its IPv4 addresses.
    if (!r && at.address().is_v6() && no_ipv6(r.error()) && core->config.bind.size() > 1) continue;
    if (!r) {
      // One failed address fails the whole bind, so the sockets opened before it are closed too.
      for (auto& s : core->sockets) {
        boost::system::error_code ignored;
        s->sock.close(ignored);
      }
      return tl::unexpected(r.error());
    }
  }
  // Reached when each configured address was IPv6 and was skipped.
  if (core->sockets.empty()) return tl::unexpected(ErrorCode(QuicError::BindFailed));
  return std::make_shared<Endpoint>(core);
}

PublicKey Endpoint::id() const { return core_->config.secret.public_key(); }

std::vector<UdpEndpoint> Endpoint::local_endpoints() const {
  std::lock_guard lock(core_->mu);
  std::vector<UdpEndpoint> out;
  for (auto& s : core_->sockets) out.push_back(s->local);
  return out;
}

// Unlike accept_stream, this tests for closing first, so a closing endpoint hands out no more
// connections. The loop covers several callers woken for one connection.
asio::awaitable<tl::expected<std::shared_ptr<Connection>, ErrorCode>> Endpoint::accept() {
  auto& ep = *core_;
  for (;;) {
    co_await ep.wait(ep.accept_waits, core_,
                     [&ep] { return !ep.accept_queue.empty() || ep.closing; });
    std::lock_guard lock(ep.mu);
    if (ep.closing) co_return tl::unexpected(ErrorCode(QuicError::EndpointClosed));
    if (!ep.accept_queue.empty()) {
      auto c = std::move(ep.accept_queue.front());
      ep.accept_queue.pop_front();
      co_return std::make_shared<Connection>(std::move(c));
    }
  }
}

asio::awaitable<tl::expected<std::shared_ptr<Connection>, ErrorCode>> Endpoint::connect(
    UdpEndpoint remote, PublicKey server_key, std::string alpn) {
  std::shared_ptr<detail::ConnectionCore> core;
  {
    // The lock's scope ends before the handshake wait, which takes the same mutex itself.
    std::lock_guard lock(core_->mu);
    auto c = core_->new_client(remote, server_key, std::move(alpn));
    if (!c) co_return tl::unexpected(c.error());
    core = std::move(*c);
    core_->flush_pending();
  }
  // Wrapped before the wait, so if the handshake fails or the coroutine is destroyed, the handle's
  // destructor closes the connection.
  auto conn = std::make_shared<Connection>(core);
  auto hs = co_await conn->handshake();
  if (!hs) co_return tl::unexpected(hs.error());
  co_return conn;
}

// Only the first call counts: later ones, including the destructor's, leave its code and reason in
// place. Waiting accepts are woken and return EndpointClosed.
void Endpoint::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(core_->mu);
  if (core_->closing) return;
  core_->closing = true;
  core_->accept_queue.clear();
  core_->accept_waits.wake_all();
  // A copy, so closing a connection may alter the endpoint's own list without disturbing this
  // loop, and the entries stay alive through it.
  auto all = core_->conns;
  for (auto& c : all) {
    if (c->state == ConnState::Handshaking || c->state == ConnState::Open) {
      core_->close_connection(c, code, reason);
    }
  }
  core_->flush_pending();
  core_->maybe_finish_close();
}

// Waits for `closed`, which is separate from the `closing` flag that close sets. This starts no
// shutdown itself, so close or abandon has to be called for that.
asio::awaitable<void> Endpoint::wait_closed() {
  auto& ep = *core_;
  co_await ep.wait(ep.closed_waits, core_, [&ep] { return ep.closed; });
}

void Endpoint::abandon() {
  std::lock_guard lock(core_->mu);
  core_->abandon();
}

EndpointStats Endpoint::stats() const {
  std::lock_guard lock(core_->mu);
  auto s = core_->counters;
  // The connection count is taken from the live list at this moment; the other figures are the
  // running counters.
  s.connections = core_->conns.size();
  return s;
}

// Handles a datagram as if it had arrived from `from` on the first socket, counting it as
// received. Empty data and a closed endpoint are ignored, but an endpoint that is still closing
// goes on handling it. The flush sends whatever answers it caused.
void Endpoint::inject(const std::uint8_t* data, std::size_t size, const UdpEndpoint& from) {
  std::lock_guard lock(core_->mu);
  if (core_->sockets.empty() || size == 0 || core_->closed) return;
  ++core_->counters.datagrams_received;
  core_->handle_datagram(0, data, size, from, from.data(),
                         static_cast<ngtcp2_socklen>(from.size()));
  core_->flush_pending();
}

}  // namespace keel::transport::quic
