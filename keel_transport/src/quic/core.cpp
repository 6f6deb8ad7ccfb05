#include "quic/core.hpp"

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "quic/packet_protection.hpp"
#include "quic/tls.hpp"

namespace keel::transport::quic::detail {
namespace {

namespace asio = boost::asio;

constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr std::size_t kReadBatch = 64;
constexpr std::size_t kAckEvery = 128 * 1024;
// A read batch ends after this many bytes even if more wait, so that the readers it filled run
// (and post their next reads) before the rest comes in.
constexpr std::size_t kReadBatchBytes = 256 * 1024;
constexpr std::uint64_t kMinUnsent = 1024 * 1024;
constexpr std::size_t kMaxPacketsPerFlush = 256;
// A flush sends at most this much, then lets the ACKs that came meanwhile in before it goes on:
// ACKs read only after a whole congestion window went out make the RTT grow with the window,
// and the library caps the window from the delivery rate and the minimum RTT.
constexpr std::size_t kFlushBurst = 256 * 1024;
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
// With keep-alive on, packets leave this much of the congestion window free (a quarter of a
// smaller window). When every packet in flight is lost (a link that went down), no ACK frees the
// window: without room the library sends only its probes, whose gaps double past the idle
// time-out, and never the keep-alive PING that would reach the peer once the link is back.
constexpr std::uint64_t kKeepAliveRoom = 4096;
// The largest packet written into that room, and while a probe timer has fired (the peer went
// quiet): enough for a PING with an ACK, so the room holds many of them.
constexpr std::size_t kQuietPacket = 128;

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void random_bytes(std::uint8_t* out, std::size_t n) { randombytes_buf(out, n); }

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

UdpEndpoint to_endpoint(const ngtcp2_addr& a) {
  UdpEndpoint ep;
  if (a.addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

ConnectionCore* self(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

std::shared_ptr<StreamCore> find_stream(ConnectionCore& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

// Appends to chunks of `kChunk` bytes. A chunk never grows past its capacity, so its bytes
// never move (the library keeps pointers into the send chunks until they are acknowledged),
// and chunk k starts `k * kChunk` bytes after the first.
void append_chunked(EndpointCore& ep, std::deque<std::vector<std::uint8_t>>& chunks,
                    const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
      chunks.push_back(ep.take_chunk());
    }
    auto& back = chunks.back();
    const auto take = std::min(n, back.capacity() - back.size());
    back.insert(back.end(), p, p + take);
    p += take;
    n -= take;
  }
}

// Read bytes go back to the peer as flow-control credit.
void give_credit(ConnectionCore& c, const StreamCore& s, std::size_t n) {
  c.counters.stream_bytes_received += n;
  if (!c.conn || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
}

bool is_loopback(const UdpEndpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? a.to_v6().is_loopback() : a.to_v4().is_loopback();
}

// What a datagram over the loopback interface to `remote` may carry: its MTU holds for the whole
// path (typically 64 KiB, as TCP's segments there).
std::size_t loopback_payload(const UdpEndpoint& remote) {
  const bool v6 = remote.address().is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kMaxUdpPayload;
  int mtu = 0;
  socklen_t len = sizeof(mtu);
  // A connected UDP socket learns its route's MTU; connecting sends nothing.
  const bool ok =
      ::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) == 0 &&
      ::getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) == 0;
  ::close(fd);
  const std::size_t headers = (v6 ? 40 : 20) + 8;
  if (!ok || mtu <= 0 || static_cast<std::size_t>(mtu) <= headers + kMaxUdpPayload) {
    return kMaxUdpPayload;
  }
  return std::min(static_cast<std::size_t>(mtu) - headers, kMaxBatchBytes);
}

// Fills `msg` for one datagram, or a GSO batch with its segment size in `control`.
void fill_message(msghdr& msg, iovec& iov, char* control, std::size_t control_size,
                  const std::uint8_t* data, std::size_t size, const UdpEndpoint& to,
                  std::size_t segment) {
  iov = iovec{const_cast<std::uint8_t*>(data), size};
  msg = msghdr{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (segment == 0 || segment >= size) return;
  std::memset(control, 0, control_size);
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
  auto* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = IPPROTO_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg16 = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg16, sizeof(seg16));
}

bool full(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

// --- library callbacks ----------------------------------------------------------------------

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
               void* user_data) {
  auto* c = self(user_data);
  cid->datalen = len;
  random_bytes(cid->data, len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->secret.data(),
                                                   c->ep->secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->ep->register_cid(c->shared_from_this(), cid->data, cid->datalen);
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = self(user_data);
  c->ep->unregister_cid(cid->data, cid->datalen);
  auto key = cid_key(cid->data, cid->datalen);
  c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto* c = self(user_data);
  gnutls_datum_t chosen{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &chosen) == 0) {
    c->alpn.assign(reinterpret_cast<const char*>(chosen.data), chosen.size);
  }
  if (!c->peer_key || (!c->server && c->alpn.empty() && !c->client_alpn.empty())) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->state = ConnState::Open;
  // A server's handshake is confirmed when it completes; the library calls the confirmed hook
  // on clients only. Without this a server never sent large loopback datagrams or paced.
  if (c->server) c->confirmed = true;
  if (c->server || c->confirmed) c->established = true;
  c->handshake_waits.wake_all();
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  auto* c = self(user_data);
  c->confirmed = true;
  if (!c->server && c->state == ConnState::Open) c->established = true;
  c->handshake_waits.wake_all();
  return 0;
}

int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
  auto* c = self(user_data);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamCore>(c->shared_from_this(), id);
  c->streams.emplace(id, s);
  c->incoming.push_back(s);
  c->stream_waits.wake_all();
  return 0;
}

int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto* c = self(user_data);
  auto s = find_stream(*c, id);
  if (!s) {
    // A unidirectional stream: this transport carries nothing on them; give the credit back.
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  std::size_t direct = 0;
  if (len > 0 && s->rx_bytes == 0 && s->read.pending()) {
    // A pending read takes the bytes at once; the queue holds only what does not fit.
    const auto b = s->read.buffer();
    direct = std::min(len, b.size() - s->read.filled());
    std::memcpy(static_cast<std::uint8_t*>(b.data()) + s->read.filled(), data, direct);
    s->read.fill(direct);
    give_credit(*c, *s, direct);
  }
  if (len > direct) {
    append_chunked(*c->ep, s->rx, data + direct, len - direct);
    s->rx_bytes += len - direct;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  // Delivered after the whole batch of datagrams: one read completion for many packets.
  if (!s->deliver_queued) {
    s->deliver_queued = true;
    c->ep->to_deliver.push_back(s);
  }
  return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
             void* user_data, void*) {
  auto* c = self(user_data);
  auto s = find_stream(*c, id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked &&
         s->chunks_base + s->chunks.front().size() <= s->sent) {
    // A full chunk may still take appends; keep the last one while it has room.
    if (s->chunks.size() == 1 && s->chunks.front().size() < s->chunks.front().capacity()) break;
    s->chunks_base += s->chunks.front().size();
    c->ep->recycle(std::move(s->chunks.front()));
    s->chunks.pop_front();
  }
  accept_write(*c, *s, c->ep->config.transport.send_window);
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                    std::uint64_t app_error_code, void* user_data, void*) {
  auto* c = self(user_data);
  // The library counts every stream the peer opened against its limit and never gives the
  // credit back by itself: without this a connection could open only its first
  // max_bidi_streams streams in its whole life.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  auto s = find_stream(*c, id);
  if (!s) return 0;
  s->closed = true;
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
    s->close_code = app_error_code;
    fail_stream(*c, *s, QuicError::StreamReset);
  } else {
    if (!s->rx_fin && !s->rx_error) s->rx_error = ErrorCode(QuicError::StreamReset);
    deliver(*c, *s);
    if (!s->tx_error) s->tx_error = ErrorCode(QuicError::StreamReset);
    s->write.complete(*s->tx_error, 0);
  }
  c->streams.erase(id);
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data,
                    void*) {
  auto* c = self(user_data);
  if (auto s = find_stream(*c, id)) {
    if (!s->rx_fin) s->rx_error = ErrorCode(QuicError::StreamReset);
    deliver(*c, *s);
  }
  return 0;
}

int on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto* c = self(user_data);
  if (auto s = find_stream(*c, id)) {
    s->tx_error = ErrorCode(QuicError::StreamReset);
    s->write.complete(*s->tx_error, 0);
  }
  return 0;
}

int on_extend_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  self(user_data)->open_waits.wake_all();
  return 0;
}

int on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto* c = self(user_data);
  if (auto s = find_stream(*c, id)) {
    s->blocked = false;
    queue_send(*c, s);
  }
  return 0;
}

int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  self(user_data)->got_reset = true;
  return 0;
}

int on_update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                  ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                  ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                  const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
                  std::size_t secret_len, void* user_data) {
  return update_key(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                    current_rx_secret, current_tx_secret, secret_len, self(user_data)->fast_aead);
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionCore*>(ref->user_data)->conn;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = encrypt;
  cb.decrypt = decrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = on_update_key;
  cb.delete_crypto_aead_ctx = delete_aead_ctx;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stop_sending;
  cb.extend_max_local_streams_bidi = on_extend_streams;
  cb.extend_max_stream_data = on_extend_stream_data;
  cb.recv_stateless_reset = on_stateless_reset;
  return cb;
}

ngtcp2_cc_algo cc_of(Congestion c) {
  switch (c) {
    case Congestion::Reno:
      return NGTCP2_CC_ALGO_RENO;
    case Congestion::Cubic:
      return NGTCP2_CC_ALGO_CUBIC;
    case Congestion::Bbr:
      return NGTCP2_CC_ALGO_BBR;
    case Congestion::Bbr2:
      return NGTCP2_CC_ALGO_BBR2;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

ngtcp2_conn_stat conn_stat(ngtcp2_conn* conn) {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  return cs;
}

void fill_settings(const EndpointCore& ep, ngtcp2_settings& st, ngtcp2_transport_params& p,
                   std::uint64_t now, std::size_t max_payload) {
  const auto& t = ep.config.transport;
  ngtcp2_settings_default(&st);
  st.initial_ts = now;
  st.cc_algo = cc_of(t.congestion);
  st.max_tx_udp_payload_size = max_payload;
  if (max_payload > kMaxUdpPayload) {
    // The size is known (loopback): no shaping down to the probed size, nothing to probe.
    st.no_tx_udp_payload_size_shaping = 1;
    st.no_pmtud = 1;
  }
  st.handshake_timeout = static_cast<ngtcp2_duration>(t.handshake_timeout.count());
  st.max_window = t.max_connection_window;
  st.max_stream_window = t.max_stream_window;
  st.rand_ctx.native_handle = nullptr;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_window;
  p.initial_max_stream_data_bidi_remote = t.stream_window;
  p.initial_max_stream_data_uni = t.stream_window;
  p.initial_max_data = t.connection_window;
  p.initial_max_streams_bidi = t.max_bidi_streams;
  p.initial_max_streams_uni = t.max_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count());
  p.active_connection_id_limit = 7;
}

CloseInfo info_from_peer(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error cc{};
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  CloseInfo info;
  info.error = QuicError::ClosedByPeer;
  info.application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  info.code = cc.error_code;
  if (cc.reason && cc.reasonlen > 0) {
    info.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  }
  if (!info.application && cc.error_code >= NGTCP2_CRYPTO_ERROR &&
      cc.error_code <= (NGTCP2_CRYPTO_ERROR | 0xff)) {
    const auto alert = cc.error_code & 0xff;
    if (alert == GNUTLS_A_NO_APPLICATION_PROTOCOL) {
      info.error = QuicError::NoApplicationProtocol;
    } else if (alert == GNUTLS_A_BAD_CERTIFICATE || alert == GNUTLS_A_CERTIFICATE_UNKNOWN ||
               alert == GNUTLS_A_UNSUPPORTED_CERTIFICATE ||
               alert == GNUTLS_A_CERTIFICATE_REQUIRED || alert == GNUTLS_A_ACCESS_DENIED ||
               alert == GNUTLS_A_DECRYPT_ERROR) {
      info.error = QuicError::PeerRefusedKey;
    } else {
      info.error = QuicError::HandshakeFailed;
    }
  }
  return info;
}

}  // namespace

void queue_send(ConnectionCore& c, const std::shared_ptr<StreamCore>& s) {
  if (!s->in_send_queue && s->has_tx()) {
    s->in_send_queue = true;
    c.send_queue.push_back(s);
  }
}

std::uint64_t buffered(const StreamCore& s) { return s.written - s.acked; }

/// Moves bytes from the receive buffer into a pending read, returning the credit to the peer.
void deliver(ConnectionCore& c, StreamCore& s) {
  if (!s.read.pending()) return;
  if (s.rx_bytes > 0 || s.read.filled() > 0) {
    auto b = s.read.buffer();
    auto* out = static_cast<std::uint8_t*>(b.data());
    // Bytes placed while the datagrams came in are already credited.
    std::size_t n = s.read.filled();
    std::size_t taken = 0;
    while (n < b.size() && !s.rx.empty()) {
      auto& front = s.rx.front();
      const auto take = std::min(b.size() - n, front.size() - s.rx_pos);
      std::memcpy(out + n, front.data() + s.rx_pos, take);
      n += take;
      taken += take;
      s.rx_pos += take;
      if (s.rx_pos == front.size()) {
        c.ep->recycle(std::move(front));
        s.rx.pop_front();
        s.rx_pos = 0;
      }
    }
    s.rx_bytes -= taken;
    give_credit(c, s, taken);
    s.read.complete({}, n);
    return;
  }
  if (s.rx_error) {
    s.read.complete(*s.rx_error, 0);
  } else if (s.rx_fin) {
    s.read.complete(asio::error::eof, 0);
  }
}

// Bytes written but not yet sent that a stream takes before a write waits: about one congestion
// window keeps the sender busy; more only spreads the copies over memory out of the cache.
std::uint64_t unsent_limit(const ConnectionCore& c) {
  ngtcp2_conn_stat st{};
  if (c.conn) ngtcp2_conn_get_conn_stat(c.conn, &st);
  return std::max<std::uint64_t>(st.cwnd, kMinUnsent);
}

/// Takes as many bytes of a pending write as the send window allows.
void accept_write(ConnectionCore& c, StreamCore& s, std::uint64_t window) {
  if (!s.write.pending()) return;
  if (s.tx_error) {
    s.write.complete(*s.tx_error, 0);
    return;
  }
  if (s.fin_requested) {
    s.write.complete(asio::error::broken_pipe, 0);
    return;
  }
  const auto b = s.write.buffer();
  const auto used = buffered(s);
  const auto unsent = s.written - s.sent;
  const auto limit = unsent_limit(c);
  if ((used >= window || unsent >= limit) && b.size() > 0) return;
  const auto n = std::min<std::uint64_t>({b.size(), window - used, limit - unsent});
  append_chunked(*c.ep, s.chunks, static_cast<const std::uint8_t*>(b.data()), n);
  s.written += n;
  s.write.complete({}, n);
  queue_send(c, s.shared_from_this());
}

void fail_stream(ConnectionCore& c, StreamCore& s, ErrorCode ec) {
  if (!s.rx_error && !s.rx_fin) s.rx_error = ec;
  if (!s.tx_error) s.tx_error = ec;
  deliver(c, s);
  s.read.complete(ec, 0);
  s.write.complete(ec, 0);
}

StreamCore::StreamCore(std::shared_ptr<ConnectionCore> c, std::int64_t i)
    : conn(std::move(c)), id(i) {}

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> e) : ep(std::move(e)) {
  ref.get_conn = conn_of_ref;
  ref.user_data = this;
}

ConnectionCore::~ConnectionCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

EndpointCore::EndpointCore(asio::any_io_executor e, EndpointConfig c)
    : ex(std::move(e)), config(std::move(c)) {
  clock = config.clock ? config.clock : steady_quic_clock();
  if (config.reset_secret.empty()) {
    random_bytes(secret.data(), secret.size());
  } else {
    crypto_generichash(secret.data(), secret.size(), config.reset_secret.data(),
                       config.reset_secret.size(), nullptr, 0);
  }
  for (auto& label : config.alpn) {
    alpn_datums.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(label.data()),
                                         static_cast<unsigned>(label.size())});
  }
}

EndpointCore::~EndpointCore() {
  if (cred) gnutls_certificate_free_credentials(cred);
  sodium_memzero(secret.data(), secret.size());
}

std::size_t EndpointCore::payload_for(const UdpEndpoint& remote) {
  if (!config.transport.loopback_datagrams || !is_loopback(remote)) return kMaxUdpPayload;
  // Asked once per family: a handshake should not pay for the probe's system calls.
  auto& known = loopback_payloads[remote.address().is_v6() ? 1 : 0];
  if (!known) known = loopback_payload(remote);
  return *known;
}

std::vector<std::uint8_t> EndpointCore::take_chunk() {
  if (spare_chunks.empty()) {
    std::vector<std::uint8_t> chunk;
    chunk.reserve(kChunk);
    return chunk;
  }
  auto chunk = std::move(spare_chunks.back());
  spare_chunks.pop_back();
  return chunk;
}

void EndpointCore::recycle(std::vector<std::uint8_t>&& chunk) {
  if (spare_chunks.size() >= kSpareChunks || chunk.capacity() != kChunk) return;
  chunk.clear();
  spare_chunks.push_back(std::move(chunk));
}

// --- sockets --------------------------------------------------------------------------------

tl::expected<void, ErrorCode> EndpointCore::open_socket(const UdpEndpoint& at) {
  const int family = at.address().is_v6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(ErrorCode(QuicError::BindFailed));
  const int one = 1;
  // The door binds IPv4 and IPv6 on one port: the IPv6 socket must leave IPv4 alone.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  const bool gro = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(ErrorCode(err, boost::system::system_category()));
  }
  auto s = std::make_unique<Socket>(Socket{asio::ip::udp::socket(ex), {}, {}, 0});
  boost::system::error_code ec;
  s->sock.assign(at.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(ec);
  }
  s->local = s->sock.local_endpoint(ec);
  if (ec) return tl::unexpected(ec);
  std::memcpy(&s->local_sa, s->local.data(), s->local.size());
  s->local_len = static_cast<ngtcp2_socklen>(s->local.size());
  s->gro = gro;
  sockets.push_back(std::move(s));
  arm_read(sockets.size() - 1);
  return {};
}

void EndpointCore::arm_read(std::size_t i) {
  auto& s = *sockets[i];
  if (s.read_armed || !s.sock.is_open()) return;
  s.read_armed = true;
  s.sock.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), i](ErrorCode ec) {
    std::lock_guard lock(self->mu);
    self->sockets[i]->read_armed = false;
    if (ec || self->closed) return;
    self->on_readable(i);
  });
}

void EndpointCore::continue_read(std::size_t i) {
  auto& s = *sockets[i];
  if (s.read_armed || !s.sock.is_open()) return;
  // Datagrams are still waiting: an edge-triggered wait would not fire for them, so read on
  // after the handlers this batch made ready.
  s.read_armed = true;
  asio::post(ex, [self = shared_from_this(), i] {
    std::lock_guard lock(self->mu);
    self->sockets[i]->read_armed = false;
    if (self->closed) return;
    self->on_readable(i);
  });
}

void EndpointCore::on_readable(std::size_t i) {
  auto& s = *sockets[i];
  std::array<mmsghdr, kRecvMessages> hdrs;
  std::array<iovec, kRecvMessages> iovs;
  std::array<UdpEndpoint, kRecvMessages> froms;
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRecvMessages> controls;
  std::size_t unacked = 0;
  std::size_t bytes = 0;
  bool drained = false;
  // The largest datagram of the last call: a call asks for no more than the batch's bytes have
  // room for, so that it ends where the waiting reads are full (what does not fit a read is
  // copied twice).
  std::size_t largest = kRecvSlot;
  for (std::size_t reads = 0; reads < kReadBatch && bytes < kReadBatchBytes && s.sock.is_open();) {
    const auto room = std::max<std::size_t>(1, (kReadBatchBytes - bytes) / largest);
    const auto want = std::min({kRecvMessages, kReadBatch - reads, room});
    for (std::size_t k = 0; k < want; ++k) {
      // The kernel writes back the lengths of each header: every call starts from full sizes.
      iovs[k] = iovec{rx_buffer.data() + k * kRecvSlot, kRecvSlot};
      auto& msg = hdrs[k].msg_hdr;
      msg = msghdr{};
      msg.msg_name = froms[k].data();
      msg.msg_namelen = static_cast<socklen_t>(froms[k].capacity());
      msg.msg_iov = &iovs[k];
      msg.msg_iovlen = 1;
      msg.msg_control = controls[k].bytes;
      msg.msg_controllen = sizeof(controls[k].bytes);
      hdrs[k].msg_len = 0;
    }
    const int got = ::recvmmsg(s.sock.native_handle(), hdrs.data(), static_cast<unsigned>(want),
                               MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained = true;
        break;
      }
      // An ICMP error from an earlier send; the next datagram may be fine.
      ++reads;
      continue;
    }
    reads += static_cast<std::size_t>(got);
    largest = 1;
    for (std::size_t k = 0; k < static_cast<std::size_t>(got) && s.sock.is_open(); ++k) {
      auto& msg = hdrs[k].msg_hdr;
      const auto size = static_cast<std::size_t>(hdrs[k].msg_len);
      largest = std::max(largest, size);
      const auto* data = rx_buffer.data() + k * kRecvSlot;
      auto& from = froms[k];
      from.resize(msg.msg_namelen);
      std::size_t segment = size;
      for (auto* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
          int gro_size = 0;
          std::memcpy(&gro_size, CMSG_DATA(cm), sizeof(gro_size));
          if (gro_size > 0) segment = static_cast<std::size_t>(gro_size);
        }
      }
      // A GRO read holds several datagrams of `segment` bytes (the last may be shorter).
      for (std::size_t off = 0; off < size; off += segment) {
        const auto len = std::min(segment, size - off);
        ++counters.datagrams_received;
        handle_datagram(i, data + off, len, from, from.data(),
                        static_cast<ngtcp2_socklen>(msg.msg_namelen));
        if (!s.sock.is_open()) break;
      }
      // ACKs go out while the batch is read: acknowledged only at its end, a batch of large
      // datagrams inflates the sender's RTT samples, and its congestion window, which the
      // library caps from the minimum RTT, stops growing.
      unacked += size;
      bytes += size;
      if (unacked >= kAckEvery) {
        unacked = 0;
        flush_scheduled();
      }
    }
    // Fewer than asked for: the queue was empty, no need to ask again (waiting re-arms the
    // socket, so whatever comes meanwhile still wakes it).
    if (static_cast<std::size_t>(got) < want) {
      drained = true;
      break;
    }
  }
  flush_pending();
  if (drained) {
    arm_read(i);
  } else {
    continue_read(i);
  }
}

void EndpointCore::keep(std::size_t i, const std::uint8_t* data, std::size_t size,
                        const UdpEndpoint& to, std::size_t segment) {
  auto& s = *sockets[i];
  if (s.pending.size() >= kMaxPending) return;
  s.pending.push_back(Socket::Pending{std::vector<std::uint8_t>(data, data + size), to,
                                      segment < size ? segment : 0});
  arm_write(i);
}

bool EndpointCore::send_datagram(std::size_t i, const std::uint8_t* data, std::size_t size,
                                 const UdpEndpoint& to, std::size_t segment) {
  auto& s = *sockets[i];
  if (!s.sock.is_open()) return true;
  if (!s.pending.empty()) {
    // Behind what already waits, so datagrams leave in order.
    keep(i, data, size, to, segment);
    return false;
  }
  const int fd = s.sock.native_handle();
  const bool batch = segment > 0 && segment < size;
  if (batch && s.gso) {
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))];
    msghdr msg;
    fill_message(msg, iov, control, sizeof(control), data, size, to, segment);
    if (::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
      // No segmentation offload on this path: send the datagrams one by one from now on.
      s.gso = false;
    } else if (full(errno)) {
      keep(i, data, size, to, segment);
      return false;
    } else {
      // Other send errors (unreachable, refused) are packet loss to QUIC.
      return true;
    }
  }
  if (batch) {
    for (std::size_t off = 0; off < size; off += segment) {
      if (!send_datagram(i, data + off, std::min(segment, size - off), to)) {
        // The rest waits behind the datagram that did not fit.
        if (off + segment < size) keep(i, data + off + segment, size - off - segment, to, segment);
        return false;
      }
    }
    return true;
  }
  const auto n = ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                          static_cast<socklen_t>(to.size()));
  if (n < 0 && full(errno)) {
    keep(i, data, size, to, 0);
    return false;
  }
  // Other send errors (unreachable, refused) are packet loss to QUIC.
  return true;
}

bool EndpointCore::send_batches(const std::uint8_t* base, const Outgoing* batches,
                                std::size_t count) {
  bool ok = true;
  for (std::size_t k = 0; k < count;) {
    const auto& first = batches[k];
    auto& s = *sockets[first.sock];
    // A run of batches to one socket goes in one call; batches the kernel must not segment
    // (no GSO on this path) go alone, through `send_datagram`.
    auto plain = [&](const Outgoing& b) {
      return b.sock == first.sock && (s.gso || b.segment == 0 || b.segment >= b.size);
    };
    std::size_t end = k;
    while (end < count && end - k < kSendMessages && plain(batches[end])) ++end;
    if (end - k < 2 || !s.pending.empty() || !s.sock.is_open()) {
      if (!send_datagram(first.sock, base + first.offset, first.size, first.to, first.segment)) {
        ok = false;
      }
      ++k;
      continue;
    }
    std::array<mmsghdr, kSendMessages> hdrs;
    std::array<iovec, kSendMessages> iovs;
    struct Control {
      alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    };
    std::array<Control, kSendMessages> controls;
    const auto n = end - k;
    for (std::size_t j = 0; j < n; ++j) {
      const auto& b = batches[k + j];
      fill_message(hdrs[j].msg_hdr, iovs[j], controls[j].bytes, sizeof(controls[j].bytes),
                   base + b.offset, b.size, b.to, b.segment);
      hdrs[j].msg_len = 0;
    }
    const int sent = ::sendmmsg(s.sock.native_handle(), hdrs.data(), static_cast<unsigned>(n),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      k += static_cast<std::size_t>(sent);
      continue;
    }
    // The first batch failed: `send_datagram` sorts out why (a full socket, no GSO, a loss).
    if (!send_datagram(first.sock, base + first.offset, first.size, first.to, first.segment)) {
      ok = false;
    }
    ++k;
  }
  return ok;
}

void EndpointCore::arm_write(std::size_t i) {
  auto& s = *sockets[i];
  if (s.write_armed || !s.sock.is_open()) return;
  s.write_armed = true;
  s.sock.async_wait(asio::socket_base::wait_write, [self = shared_from_this(), i](ErrorCode ec) {
    std::lock_guard lock(self->mu);
    auto& s = *self->sockets[i];
    s.write_armed = false;
    if (ec || self->closed || s.pending.empty()) return;
    auto waiting = std::move(s.pending);
    s.pending.clear();
    while (!waiting.empty()) {
      auto p = std::move(waiting.front());
      waiting.pop_front();
      if (!self->send_datagram(i, p.data.data(), p.data.size(), p.to, p.segment)) {
        // Still full: the rest waits behind it, in order.
        for (auto& rest : waiting) s.pending.push_back(std::move(rest));
        return;
      }
    }
    // Everything that waited for room writes again.
    for (auto& c : self->conns) self->schedule_flush(c);
    self->flush_pending();
  });
}

std::size_t EndpointCore::socket_for(const ngtcp2_addr& local, std::size_t fallback) const {
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (sockets[i]->local_len == local.addrlen &&
        std::memcmp(&sockets[i]->local_sa, local.addr, local.addrlen) == 0) {
      return i;
    }
  }
  return fallback;
}

// --- demultiplexing -------------------------------------------------------------------------

void EndpointCore::handle_datagram(std::size_t i, const std::uint8_t* data, std::size_t size,
                                   const UdpEndpoint& from, const ngtcp2_sockaddr* sa,
                                   ngtcp2_socklen salen) {
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a datagram as large as a client's first one earns an answer (no amplification).
    if (!config.server || size < NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
      ++counters.datagrams_dropped;
      return;
    }
    std::array<std::uint8_t, 256> out;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    const auto n = ngtcp2_pkt_write_version_negotiation(
        out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) {
      send_datagram(i, out.data(), static_cast<std::size_t>(n), from);
      ++counters.version_negotiations_sent;
    }
    return;
  }
  if (rv != 0) {
    ++counters.datagrams_dropped;
    return;
  }
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;
    ngtcp2_path path{{&sockets[i]->local_sa.sa, sockets[i]->local_len},
                     {const_cast<ngtcp2_sockaddr*>(sa), salen},
                     nullptr};
    read_packet(c, i, path, data, size);
    return;
  }
  if (!config.server && !(data[0] & 0x80)) {
    // A stateless reset carries random bytes where the id would be: only the connection that
    // talks to its sender can recognise its token.
    bool offered = false;
    ngtcp2_path path{{&sockets[i]->local_sa.sa, sockets[i]->local_len},
                     {const_cast<ngtcp2_sockaddr*>(sa), salen},
                     nullptr};
    auto all = conns;
    for (auto& c : all) {
      if (c->state != ConnState::Open || c->sock != i) continue;
      const auto* cur = ngtcp2_conn_get_path(c->conn);
      if (cur->remote.addrlen != salen || std::memcmp(cur->remote.addr, sa, salen) != 0) continue;
      offered = true;
      read_packet(c, i, path, data, size);
    }
    if (!offered) ++counters.datagrams_dropped;
    return;
  }
  if (!config.server || closing) {
    ++counters.datagrams_dropped;
    return;
  }
  if (data[0] & 0x80) {
    accept_initial(i, data, size, from, sa, salen);
  } else {
    send_stateless_reset(i, data, size, from);
  }
}

void EndpointCore::send_stateless_reset(std::size_t i, const std::uint8_t* data, std::size_t size,
                                        const UdpEndpoint& from) {
  // The reset is one byte shorter than what caused it, so two endpoints cannot loop.
  constexpr std::size_t kOverhead = 1 + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (size < 1 + kCidLength || size <= kOverhead + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1) {
    ++counters.datagrams_dropped;
    return;
  }
  ngtcp2_cid dcid{};
  dcid.datalen = kCidLength;
  std::memcpy(dcid.data, data + 1, kCidLength);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret.data(), secret.size(),
                                                   &dcid) != 0) {
    return;
  }
  const std::size_t randlen = std::min<std::size_t>(size - kOverhead - 1, 40);
  std::array<std::uint8_t, 64> rnd;
  random_bytes(rnd.data(), randlen);
  std::array<std::uint8_t, 128> out;
  const auto n =
      ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(), rnd.data(), randlen);
  if (n > 0) {
    send_datagram(i, out.data(), static_cast<std::size_t>(n), from);
    ++counters.stateless_resets_sent;
  }
}

void EndpointCore::refuse(std::size_t i, const ngtcp2_pkt_hd& hd, const UdpEndpoint& from,
                          std::uint64_t code) {
  std::array<std::uint8_t, kMaxUdpPayload> out;
  const auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid,
                                                      &hd.dcid, code, nullptr, 0);
  if (n > 0) send_datagram(i, out.data(), static_cast<std::size_t>(n), from);
  ++counters.connections_refused;
}

void EndpointCore::accept_initial(std::size_t i, const std::uint8_t* data, std::size_t size,
                                  const UdpEndpoint& from, const ngtcp2_sockaddr* sa,
                                  ngtcp2_socklen salen) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, size) != 0) {
    ++counters.datagrams_dropped;
    return;
  }
  const auto now = clock->now_ns();
  std::optional<ngtcp2_cid> odcid;
  if (config.transport.retry) {
    if (hd.token.len == 0) {
      const auto retry_scid = random_cid(kCidLength);
      std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
      const auto tlen =
          ngtcp2_crypto_generate_retry_token(token.data(), secret.data(), secret.size(), hd.version,
                                             sa, salen, &retry_scid, &hd.dcid, now);
      if (tlen < 0) return;
      std::array<std::uint8_t, kMaxUdpPayload> out;
      const auto n =
          ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &retry_scid,
                                    &hd.dcid, token.data(), static_cast<std::size_t>(tlen));
      if (n > 0) {
        send_datagram(i, out.data(), static_cast<std::size_t>(n), from);
        ++counters.retries_sent;
      }
      return;
    }
    ngtcp2_cid original{};
    if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY ||
        ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, secret.data(),
                                         secret.size(), hd.version, sa, salen, &hd.dcid,
                                         kRetryTokenLifetime, now) != 0) {
      refuse(i, hd, from, NGTCP2_INVALID_TOKEN);
      return;
    }
    odcid = original;
  }
  if (accept_queue.size() >= config.transport.accept_backlog) {
    refuse(i, hd, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }

  auto c = std::make_shared<ConnectionCore>(shared_from_this());
  c->server = true;
  c->sock = i;
  c->max_payload = payload_for(from);
  ngtcp2_settings st;
  ngtcp2_transport_params p;
  fill_settings(*this, st, p, now, c->max_payload);
  if (odcid) {
    st.token = hd.token;
    p.original_dcid = *odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
  } else {
    p.original_dcid = hd.dcid;
  }
  const auto scid = random_cid(kCidLength);
  p.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, secret.data(),
                                               secret.size(), &scid);
  ngtcp2_path path{{&sockets[i]->local_sa.sa, sockets[i]->local_len},
                   {const_cast<ngtcp2_sockaddr*>(sa), salen},
                   nullptr};
  const auto cb = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &p, nullptr,
                             c.get()) != 0) {
    return;
  }
  if (!start(c, scid)) return;
  // Retransmitted Initials still name the client's first destination id.
  register_cid(c, hd.dcid.data, hd.dcid.datalen);
  read_packet(c, i, path, data, size);
  if (c->state == ConnState::Gone) {
    ++counters.datagrams_dropped;
    return;
  }
  accept_queue.push_back(c);
  accept_waits.wake_all();
}

tl::expected<void, ErrorCode> EndpointCore::start(const std::shared_ptr<ConnectionCore>& c,
                                                  const ngtcp2_cid& scid) {
  c->fast_aead = config.transport.fast_aes_gcm && fast_aes_gcm_available();
  if (auto r = make_session(*c); !r) return r;
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  if (config.transport.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn, static_cast<ngtcp2_duration>(config.transport.keep_alive.count()));
  }
  c->timer = clock->make_timer(ex);
  conns.insert(c);
  register_cid(c, scid.data, scid.datalen);
  return {};
}

void EndpointCore::register_cid(const std::shared_ptr<ConnectionCore>& c, const std::uint8_t* data,
                                std::size_t len) {
  auto key = cid_key(data, len);
  by_cid[key] = c;
  c->cids.push_back(std::move(key));
}

void EndpointCore::unregister_cid(const std::uint8_t* data, std::size_t len) {
  by_cid.erase(cid_key(data, len));
}

tl::expected<std::shared_ptr<ConnectionCore>, ErrorCode> EndpointCore::new_client(
    const UdpEndpoint& remote, const PublicKey& key, std::string alpn) {
  if (closing) return tl::unexpected(ErrorCode(QuicError::EndpointClosed));
  std::size_t i = sockets.size();
  for (std::size_t k = 0; k < sockets.size(); ++k) {
    if (sockets[k]->local.address().is_v6() == remote.address().is_v6()) {
      i = k;
      break;
    }
  }
  if (i == sockets.size()) return tl::unexpected(ErrorCode(QuicError::InvalidConfig));
  auto c = std::make_shared<ConnectionCore>(shared_from_this());
  c->server = false;
  c->sock = i;
  c->expected_key = key;
  c->client_alpn = std::move(alpn);
  c->max_payload = payload_for(remote);
  ngtcp2_settings st;
  ngtcp2_transport_params p;
  fill_settings(*this, st, p, clock->now_ns(), c->max_payload);
  const auto dcid = random_cid(18);
  const auto scid = random_cid(kCidLength);
  ngtcp2_sockaddr_union remote_sa{};
  std::memcpy(&remote_sa, remote.data(), remote.size());
  ngtcp2_path path{{&sockets[i]->local_sa.sa, sockets[i]->local_len},
                   {&remote_sa.sa, static_cast<ngtcp2_socklen>(remote.size())},
                   nullptr};
  const auto cb = make_callbacks(false);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &p,
                             nullptr, c.get()) != 0) {
    return tl::unexpected(ErrorCode(QuicError::InvalidConfig));
  }
  if (auto r = start(c, scid); !r) return tl::unexpected(r.error());
  flush(c);
  return c;
}

// --- one connection -------------------------------------------------------------------------

void EndpointCore::read_packet(const std::shared_ptr<ConnectionCore>& c, std::size_t i,
                               const ngtcp2_path& path, const std::uint8_t* data,
                               std::size_t size) {
  c->counters.udp_bytes_received += size;
  ++c->counters.datagrams_received;
  if (c->state == ConnState::Closing) {
    // Answer a peer that did not hear the close, less and less often.
    const auto n = ++c->packets_while_closing;
    if ((n & (n - 1)) == 0 && !c->close_packet.empty()) {
      send_datagram(socket_for(path.local, i), c->close_packet.data(), c->close_packet.size(),
                    to_endpoint(path.remote));
    }
    return;
  }
  if (c->state == ConnState::Draining || c->state == ConnState::Gone) return;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, size, clock->now_ns());
  if (rv != 0) {
    fail(c, rv);
    return;
  }
  c->received = true;
  schedule_flush(c);
}

void EndpointCore::schedule_flush(const std::shared_ptr<ConnectionCore>& c) {
  if (c->in_flush_list) return;
  c->in_flush_list = true;
  flush_list.push_back(c);
}

void EndpointCore::flush_pending() {
  auto ready = std::move(to_deliver);
  to_deliver.clear();
  for (auto& s : ready) {
    s->deliver_queued = false;
    deliver(*s->conn, *s);
  }
  flush_scheduled();
}

void EndpointCore::flush_scheduled() {
  auto list = std::move(flush_list);
  flush_list.clear();
  for (auto& c : list) {
    c->in_flush_list = false;
    flush(c);
  }
}

void EndpointCore::flush(const std::shared_ptr<ConnectionCore>& c) {
  if (c->state != ConnState::Handshaking && c->state != ConnState::Open) return;
  // A full socket sends again when it has room; writing now would only lose packets.
  if (!sockets[c->sock]->pending.empty()) return;
  // Handshake datagrams stay small: without size shaping the library pads them to the buffer.
  const std::size_t max_payload = c->confirmed ? c->max_payload : kMaxUdpPayload;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const auto now = clock->now_ns();
  // Pacing only after the handshake is confirmed: the library's pacing of the first flight
  // otherwise holds back handshake packets. Loopback has no router queue for a burst to
  // overflow, and its pacing gaps (microseconds) are shorter than a timer wake-up: pacing
  // there only throttles.
  const bool pace = c->confirmed && c->max_payload == kMaxUdpPayload;
  const std::size_t quantum = pace ? ngtcp2_conn_get_send_quantum(c->conn) : SIZE_MAX;
  std::size_t bytes = 0;
  // Equal datagrams to one address go out together (one GSO batch), written into slot `slot`
  // of the send buffer; the finished batches go to the kernel together (one sendmmsg).
  std::array<Outgoing, kSendMessages> ready;
  std::size_t slot = 0;
  std::size_t batch_len = 0, segment = 0, segments = 0, batch_sock = 0;
  UdpEndpoint batch_to;
  bool blocked = false;
  auto batch_at = [&] { return tx_buffer.data() + slot * kMaxBatchBytes; };
  auto send_ready = [&] {
    const bool ok = slot == 0 || send_batches(tx_buffer.data(), ready.data(), slot);
    slot = 0;
    return ok;
  };
  // Ends the batch being written; false when the socket was full.
  auto send_batch = [&] {
    if (batch_len == 0) return true;
    ready[slot] = Outgoing{slot * kMaxBatchBytes, batch_len, segments > 1 ? segment : 0, batch_sock,
                           batch_to};
    ++slot;
    batch_len = 0;
    segments = 0;
    return slot < kSendMessages || send_ready();
  };
  bool more = false;
  // See kKeepAliveRoom. A packet's size and whether it may take stream data are decided when it
  // starts; the calls that add to it (WRITE_MORE) keep them.
  const auto keep_alive = static_cast<std::uint64_t>(config.transport.keep_alive.count());
  const bool keep_room = c->confirmed && keep_alive > 0;
  bool quiet = false;
  std::uint64_t room = 0;
  if (keep_room) {
    const auto cs = conn_stat(c->conn);
    quiet = cs.pto_count > 0;
    // A small window keeps most of itself for data.
    room = std::min<std::uint64_t>(kKeepAliveRoom, cs.cwnd / 4);
  }
  // In the room a packet goes out only when one is due: an ACK of what came in, the probes of
  // a probe timer that fired, a keep-alive; else retransmissions would creep into it.
  std::size_t room_packets = 0;
  if (c->probes_due) {
    room_packets = 2;
  } else if (c->received || now >= c->last_sent + keep_alive) {
    room_packets = 1;
  }
  c->probes_due = false;
  c->received = false;
  bool adding = false;
  std::size_t packet_size = max_payload;
  bool offer = true;
  std::size_t in_room = 0;
  for (std::size_t packets = 0; packets < kMaxPacketsPerFlush && bytes < quantum && !blocked;) {
    if (bytes >= kFlushBurst) {
      more = true;
      break;
    }
    if (keep_room && !adding) {
      const std::uint64_t left = ngtcp2_conn_get_cwnd_left(c->conn);
      if (quiet || left < room + kQuietPacket) {
        if (in_room == room_packets) break;
        ++in_room;
        packet_size = kQuietPacket;
        offer = false;
      } else {
        packet_size = static_cast<std::size_t>(std::min<std::uint64_t>(max_payload, left - room));
        offer = true;
      }
    }
    adding = false;
    std::shared_ptr<StreamCore> s;
    while (offer && !c->send_queue.empty()) {
      auto front = c->send_queue.front();
      if (front->has_tx() && !front->closed) {
        s = front;
        break;
      }
      front->in_send_queue = false;
      c->send_queue.pop_front();
    }
    std::array<ngtcp2_vec, 8> vecs;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      // Every chunk but the last is full, so the first unsent byte's chunk is found by division
      // (a stream may buffer hundreds of chunks).
      std::size_t k = static_cast<std::size_t>((s->sent - s->chunks_base) / kChunk);
      std::uint64_t off = s->chunks_base + static_cast<std::uint64_t>(k) * kChunk;
      for (; k < s->chunks.size() && nvec < vecs.size(); ++k) {
        auto& ch = s->chunks[k];
        const auto end = off + ch.size();
        if (end > s->sent) {
          const auto skip = s->sent > off ? s->sent - off : 0;
          vecs[nvec++] = ngtcp2_vec{ch.data() + skip, ch.size() - skip};
        }
        off = end;
      }
      if (s->fin_requested && !s->fin_sent && k == s->chunks.size()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    if (batch_len + max_payload > kMaxBatchBytes && !send_batch()) break;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    const auto n =
        ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, batch_at() + batch_len, packet_size,
                                  &ndatalen, flags, sid, nvec ? vecs.data() : nullptr, nvec, now);
    if (s && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      c->counters.stream_bytes_sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
      // Round robin: the next frame comes from the next stream.
      c->send_queue.pop_front();
      s->in_send_queue = false;
      queue_send(*c, s);
      // Sent bytes make room for a waiting write.
      if (s->write.pending()) accept_write(*c, *s, config.transport.send_window);
    }
    if (n < 0) {
      adding = true;
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        s->tx_error = ErrorCode(QuicError::StreamReset);
        s->write.complete(*s->tx_error, 0);
        continue;
      }
      adding = false;
      if (send_batch()) send_ready();
      fail(c, static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    c->last_sent = now;
    const auto len = static_cast<std::size_t>(n);
    c->counters.udp_bytes_sent += len;
    ++c->counters.datagrams_sent;
    bytes += len;
    ++packets;
    const auto to = to_endpoint(ps.path.remote);
    const auto sock = socket_for(ps.path.local, c->sock);
    if (segments > 0 && (to != batch_to || sock != batch_sock || len > segment)) {
      // This datagram cannot join the batch: end the batch, then start a new one with it in
      // the next slot (batches the socket could not take were copied aside, so a sent buffer
      // is free).
      const auto* at = batch_at() + batch_len;
      if (!send_batch()) break;
      std::memmove(batch_at(), at, len);
    }
    if (segments == 0) {
      segment = len;
      batch_to = to;
      batch_sock = sock;
    }
    batch_len += len;
    ++segments;
    // A shorter datagram can only end a batch.
    if ((len < segment || segments == kMaxSegments) && !send_batch()) blocked = true;
  }
  if (!blocked && send_batch()) send_ready();
  if (pace) ngtcp2_conn_update_pkt_tx_time(c->conn, now);
  arm_timer(c);
  if (more) continue_flush(c);
}

void EndpointCore::continue_flush(const std::shared_ptr<ConnectionCore>& c) {
  if (c->flush_posted) return;
  c->flush_posted = true;
  asio::post(ex, [weak = std::weak_ptr<ConnectionCore>(c)] {
    auto c = weak.lock();
    if (!c) return;
    auto ep = c->ep;
    std::lock_guard lock(ep->mu);
    c->flush_posted = false;
    ep->flush(c);
    ep->flush_pending();
  });
}

void EndpointCore::arm_timer(const std::shared_ptr<ConnectionCore>& c) {
  if (!c->timer) return;
  std::uint64_t deadline = 0;
  if (c->state == ConnState::Closing || c->state == ConnState::Draining) {
    deadline = c->drain_deadline;
  } else if (c->state == ConnState::Gone) {
    c->timer->cancel();
    return;
  } else {
    deadline = ngtcp2_conn_get_expiry(c->conn);
    if (deadline == UINT64_MAX) {
      c->timer->cancel();
      return;
    }
  }
  std::weak_ptr<ConnectionCore> weak = c;
  c->timer->arm(deadline, [weak] {
    auto c = weak.lock();
    if (!c) return;
    auto ep = c->ep;
    std::lock_guard lock(ep->mu);
    ep->on_timer(c);
    ep->flush_pending();
  });
}

void EndpointCore::on_timer(const std::shared_ptr<ConnectionCore>& c) {
  const auto now = clock->now_ns();
  switch (c->state) {
    case ConnState::Gone:
      return;
    case ConnState::Closing:
    case ConnState::Draining:
      if (now >= c->drain_deadline) {
        remove(c);
      } else {
        arm_timer(c);
      }
      return;
    default:
      break;
  }
  const auto probes_before = conn_stat(c->conn).pto_count;
  const int rv = ngtcp2_conn_handle_expiry(c->conn, now);
  if (rv != 0) {
    fail(c, rv);
    return;
  }
  if (conn_stat(c->conn).pto_count > probes_before) c->probes_due = true;
  flush(c);
}

void EndpointCore::fail(const std::shared_ptr<ConnectionCore>& c, int rv) {
  if (c->state == ConnState::Gone || c->state == ConnState::Closing ||
      c->state == ConnState::Draining) {
    return;
  }
  const bool handshaking = c->state == ConnState::Handshaking;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      CloseInfo info;
      if (c->got_reset) {
        info.error = QuicError::StatelessReset;
      } else {
        info = info_from_peer(c->conn);
      }
      enter_draining(c, std::move(info));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      end_silently(c, QuicError::IdleTimeout);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      end_silently(c, QuicError::HandshakeTimeout);
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      end_silently(c, QuicError::HandshakeFailed);
      return;
    default:
      break;
  }
  // A local error: tell the peer in a CONNECTION_CLOSE and keep it for the closing period.
  CloseInfo info;
  ngtcp2_connection_close_error cc{};
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    if (c->alpn_refused) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, GNUTLS_A_NO_APPLICATION_PROTOCOL, nullptr, 0);
      info.error = QuicError::NoApplicationProtocol;
    } else if (c->key_refused) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, GNUTLS_A_BAD_CERTIFICATE,
                                                                  nullptr, 0);
      info.error = QuicError::KeyRefused;
    } else {
      const auto alert = ngtcp2_conn_get_tls_alert(c->conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, alert ? alert : static_cast<std::uint8_t>(GNUTLS_A_HANDSHAKE_FAILURE), nullptr, 0);
      // GnuTLS itself refuses a label it does not offer; only a missing one needs the hook.
      info.error = alert == GNUTLS_A_NO_APPLICATION_PROTOCOL ? QuicError::NoApplicationProtocol
                                                             : QuicError::HandshakeFailed;
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    info.error = handshaking ? QuicError::HandshakeFailed : QuicError::ProtocolViolation;
  }
  info.code = cc.error_code;
  send_close(c, cc, std::move(info));
}

void EndpointCore::send_close(const std::shared_ptr<ConnectionCore>& c,
                              const ngtcp2_connection_close_error& cc, CloseInfo info) {
  std::array<std::uint8_t, kMaxUdpPayload> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf.data(), buf.size(),
                                                    &cc, clock->now_ns());
  set_closed(c, std::move(info));
  if (n <= 0) {
    remove(c);
    return;
  }
  c->close_packet.assign(buf.data(), buf.data() + n);
  send_datagram(socket_for(ps.path.local, c->sock), buf.data(), static_cast<std::size_t>(n),
                to_endpoint(ps.path.remote));
  c->state = ConnState::Closing;
  c->drain_deadline = clock->now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
  arm_timer(c);
}

void EndpointCore::close_connection(const std::shared_ptr<ConnectionCore>& c, std::uint64_t code,
                                    std::string_view reason) {
  if (c->state != ConnState::Handshaking && c->state != ConnState::Open) return;
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  CloseInfo info;
  info.error = QuicError::ClosedLocally;
  info.application = true;
  info.code = code;
  info.reason = std::string(reason);
  send_close(c, cc, std::move(info));
}

void EndpointCore::end_silently(const std::shared_ptr<ConnectionCore>& c, QuicError error) {
  CloseInfo info;
  info.error = error;
  set_closed(c, std::move(info));
  remove(c);
}

void EndpointCore::enter_draining(const std::shared_ptr<ConnectionCore>& c, CloseInfo info) {
  set_closed(c, std::move(info));
  c->state = ConnState::Draining;
  c->drain_deadline = clock->now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
  arm_timer(c);
}

void EndpointCore::set_closed(const std::shared_ptr<ConnectionCore>& c, CloseInfo info) {
  if (!c->close_info) c->close_info = std::move(info);
  const ErrorCode ec(c->close_info->error);
  auto streams = c->streams;
  for (auto& [id, s] : streams) fail_stream(*c, *s, ec);
  for (auto& s : c->incoming) fail_stream(*c, *s, ec);
  c->handshake_waits.wake_all();
  c->stream_waits.wake_all();
  c->open_waits.wake_all();
  c->closed_waits.wake_all();
}

void EndpointCore::remove(const std::shared_ptr<ConnectionCore>& c) {
  if (c->state == ConnState::Gone) return;
  if (!c->close_info) {
    CloseInfo info;
    set_closed(c, std::move(info));
  }
  c->state = ConnState::Gone;
  if (c->timer) c->timer->cancel();
  for (auto& key : c->cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  c->cids.clear();
  c->send_queue.clear();
  // Streams point back at their connection; the map would keep both alive.
  c->streams.clear();
  c->incoming.clear();
  // A connection that ended before anyone accepted it must not hold a place in the backlog.
  if (c->server && !c->established) {
    accept_queue.erase(std::remove(accept_queue.begin(), accept_queue.end(), c),
                       accept_queue.end());
  }
  conns.erase(c);
  maybe_finish_close();
}

void EndpointCore::maybe_finish_close() {
  if (!closing || closed || !conns.empty()) return;
  closed = true;
  for (auto& s : sockets) {
    boost::system::error_code ec;
    s->sock.close(ec);
  }
  closed_waits.wake_all();
}

void EndpointCore::abandon() {
  closing = true;
  auto all = conns;
  for (auto& c : all) end_silently(c, QuicError::EndpointClosed);
  accept_queue.clear();
  accept_waits.wake_all();
  maybe_finish_close();
}

}  // namespace keel::transport::quic::detail
