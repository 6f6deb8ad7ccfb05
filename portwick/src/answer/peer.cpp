#include "answer/peer.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>

#include "portwick/candidate_filter.hpp"
#include "portwick/frame.hpp"
#include "portwick/sctp_checksum.hpp"
#include "portwick/stun_probe.hpp"

namespace portwick::detail {

namespace {

// Live peer connections by the id that SCTP's callbacks carry: a callback that comes after a
// connection is gone finds nothing instead of freed memory.
std::mutex registry_mu;
std::unordered_map<std::uintptr_t, std::weak_ptr<PeerConnection>> registry;
std::uintptr_t next_id = 1;

std::shared_ptr<PeerConnection> find(std::uintptr_t id) {
  std::lock_guard lock(registry_mu);
  auto it = registry.find(id);
  return it == registry.end() ? nullptr : it->second.lock();
}

int sctp_output(void* addr, void* buffer, std::size_t length, std::uint8_t /*tos*/,
                std::uint8_t /*set_df*/) {
  // The buffer is the stack's own copy of the packet, ours to finish.
  sctp::seal({static_cast<std::uint8_t*>(buffer), length});
  if (auto peer = find(reinterpret_cast<std::uintptr_t>(addr))) peer->on_sctp_out(buffer, length);
  return 0;
}

int sctp_receive(struct socket* /*sock*/, union sctp_sockstore /*addr*/, void* data,
                 std::size_t len, struct sctp_rcvinfo info, int flags, void* ulp) {
  if (auto peer = find(reinterpret_cast<std::uintptr_t>(ulp))) {
    peer->on_sctp_in(data, len, info.rcv_sid, ntohl(info.rcv_ppid), flags);
  }
  std::free(data);
  return 1;
}

int sctp_send_room(struct socket* /*sock*/, std::uint32_t sb_free, void* ulp) {
  if (auto peer = find(reinterpret_cast<std::uintptr_t>(ulp))) peer->on_sctp_room(sb_free);
  return 0;
}

void init_sctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without usrsctp's own threads, which would also open raw SCTP sockets on every
    // interface: only AF_CONN associations over DTLS exist here, and one thread drives their
    // timers.
    usrsctp_init_nothreads(0, &sctp_output, nullptr);
    std::thread([] {
      auto last = std::chrono::steady_clock::now();
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        last = now;
        usrsctp_handle_timers(static_cast<std::uint32_t>(ms.count()));
      }
    }).detach();
    // We compute and check the checksums ourselves (`sctp::seal`, `sctp::sealed`).
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // Messages queue as many chunks; a relay keeps up to a few MiB in flight.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(65536);
  });
}

void gathering_done_cb(NiceAgent* /*agent*/, guint /*stream*/, gpointer data) {
  static_cast<PeerConnection*>(data)->on_gathering_done();
}

void component_state_cb(NiceAgent* /*agent*/, guint /*stream*/, guint /*component*/, guint state,
                        gpointer data) {
  static_cast<PeerConnection*>(data)->on_component_state(state);
}

void selected_pair_cb(NiceAgent* /*agent*/, guint /*stream*/, guint /*component*/,
                      NiceCandidate* /*local*/, NiceCandidate* remote, gpointer data) {
  if (remote == nullptr) return;
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&remote->addr, text);
  std::string address(text);
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  address += ":" + std::to_string(nice_address_get_port(&remote->addr));
  static_cast<PeerConnection*>(data)->on_selected_pair(address);
}

void receive_cb(NiceAgent* /*agent*/, guint /*stream*/, guint /*component*/, guint len, gchar* buf,
                gpointer data) {
  static_cast<PeerConnection*>(data)->on_datagram(buf, len);
}

// Runs `f` on the loop's thread at its next turn (never on the caller's, which
// g_main_context_invoke would do while the loop has not started).
void run_on_loop(GMainContext* ctx, std::function<void()> f) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, ctx);
  g_source_unref(source);
}

gboolean tick_cb(gpointer data) {
  static_cast<PeerConnection*>(data)->on_tick();
  return G_SOURCE_CONTINUE;
}

// Local IPv4 addresses that may give candidates.
std::vector<NiceAddress> kept_addresses() {
  std::vector<NiceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || !keep_interface(i->ifa_name)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    if (!keep_address(std::span<const unsigned char>(bytes, 4))) continue;
    NiceAddress a;
    nice_address_init(&a);
    nice_address_set_from_sockaddr(&a, i->ifa_addr);
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

// How long every listed STUN server is given to answer before libnice gathers.
constexpr std::chrono::milliseconds kStunProbe{1000};

// A closing association's ABORT is sent this many times, this far apart: a browser that is
// receiving fast drops datagrams from a full receive buffer, and one lost ABORT would leave its
// data channel open until ICE gives up on the path many seconds later.
constexpr int kAbortRepeats = 20;
constexpr std::chrono::milliseconds kAbortEvery{100};

constexpr std::uint8_t kSctpAbortChunk = 6;
constexpr std::size_t kSctpCommonHeader = 12;

}  // namespace

PeerConnection::PeerConnection(const WebRtcConfig& config, std::shared_ptr<const Certificate> cert,
                               PeerEvents events)
    : config_(config),
      cert_(std::move(cert)),
      events_(std::move(events)),
      assembler_(config.max_message_size) {
  std::lock_guard lock(registry_mu);
  id_ = next_id++;
  probe_nonce_ = std::random_device{}();
}

tl::expected<std::shared_ptr<PeerConnection>, std::string> PeerConnection::create(
    const WebRtcConfig& config, std::shared_ptr<const Certificate> cert, PeerEvents events) {
  init_sctp();
  std::shared_ptr<PeerConnection> pc(
      new PeerConnection(config, std::move(cert), std::move(events)));
  {
    std::lock_guard lock(registry_mu);
    registry[pc->id_] = pc;
  }
  pc->ctx_ = g_main_context_new();
  pc->loop_ = g_main_loop_new(pc->ctx_, FALSE);
  // Consent checks on the selected pair (RFC 7675): a browser that is killed or leaves the
  // network stops answering them, and the component fails after about 30 s, which ends the
  // link. Without them a silent peer keeps its session until the server gives up on it.
  pc->agent_ = nice_agent_new_full(pc->ctx_, NICE_COMPATIBILITY_RFC5245,
                                   NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  if (pc->agent_ == nullptr) return tl::unexpected(std::string("the ICE agent could not be made"));
  g_object_set(G_OBJECT(pc->agent_), "controlling-mode", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE,
               "upnp", FALSE, nullptr);
  g_signal_connect(G_OBJECT(pc->agent_), "candidate-gathering-done", G_CALLBACK(gathering_done_cb),
                   pc.get());
  g_signal_connect(G_OBJECT(pc->agent_), "component-state-changed", G_CALLBACK(component_state_cb),
                   pc.get());
  g_signal_connect(G_OBJECT(pc->agent_), "new-selected-pair-full", G_CALLBACK(selected_pair_cb),
                   pc.get());
  GSource* tick = g_timeout_source_new(100);
  g_source_set_callback(tick, &tick_cb, pc.get(), nullptr);
  g_source_attach(tick, pc->ctx_);
  g_source_unref(tick);
  // The loop thread only ever sees a live connection: teardown joins it before anything goes.
  pc->loop_thread_ = std::thread([ctx = pc->ctx_, loop = pc->loop_] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
  return pc;
}

PeerConnection::~PeerConnection() { teardown(); }

void PeerConnection::emit(const std::function<void()>& f) {
  std::lock_guard lock(events_mu_);
  if (!closed_) f();
}

void PeerConnection::set_state(PeerState s) {
  std::lock_guard lock(events_mu_);
  if (closed_ || s == state_) return;
  // Failed and closed are final.
  if (state_ == PeerState::Failed || state_ == PeerState::Closed) return;
  state_ = s;
  if (events_.state) events_.state(s);
}

void PeerConnection::start(sdp::Remote remote) {
  remote_ = std::move(remote);
  // Name resolution of the STUN server blocks: it runs on the loop thread, never the link's.
  run_on_loop(ctx_, [self = shared_from_this()] { self->setup_ice(); });
}

void PeerConnection::setup_ice() {
  // libnice gathers against one STUN server per agent. So every listed server is asked here
  // at once, and libnice gets the first that answers: a dead or blocked server earlier in the
  // list costs no server-reflexive candidate. When none answers in time libnice still gets the
  // first, whose own retries may get through.
  if (const auto servers = resolve_stun_servers(config_.stun); !servers.empty()) {
    const std::size_t chosen =
        servers.size() == 1 ? 0 : first_answering_stun(servers, kStunProbe).value_or(0);
    g_object_set(G_OBJECT(agent_), "stun-server", servers[chosen].address.c_str(),
                 "stun-server-port", static_cast<guint>(servers[chosen].port), nullptr);
  }
  const auto addresses = kept_addresses();
  for (const auto& a : addresses)
    nice_agent_add_local_address(agent_, const_cast<NiceAddress*>(&a));
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) {
    emit([&] {
      if (events_.gathered) events_.gathered();
    });
    return;
  }
  nice_agent_set_remote_credentials(agent_, stream_, remote_.ice_ufrag.c_str(),
                                    remote_.ice_pwd.c_str());
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
    std::lock_guard lock(local_mu_);
    local_ufrag_ = ufrag;
    local_pwd_ = pwd;
  }
  g_free(ufrag);
  g_free(pwd);
  nice_agent_attach_recv(agent_, stream_, 1, ctx_, &receive_cb, this);
  set_state(PeerState::Connecting);
  // With no address to offer libnice would take every interface: gather nothing instead.
  if (addresses.empty() || !nice_agent_gather_candidates(agent_, stream_)) {
    emit([&] {
      if (events_.gathered) events_.gathered();
    });
  }
  GSList* remotes = nullptr;
  for (const auto& line : remote_.candidates) {
    NiceCandidate* c =
        nice_agent_parse_remote_candidate_sdp(agent_, stream_, ("a=" + line).c_str());
    if (c == nullptr) continue;  // among them names under ".local", which are not resolved
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&c->addr) != 4 ||
        c->component_id != 1) {
      nice_candidate_free(c);
      continue;
    }
    remotes = g_slist_append(remotes, c);
  }
  if (remotes != nullptr) {
    nice_agent_set_remote_candidates(agent_, stream_, 1, remotes);
    g_slist_free_full(remotes, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  }
}

void PeerConnection::on_gathering_done() {
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
  std::vector<std::string> lines;
  for (GSList* i = list; i != nullptr; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, c);
    if (sdp != nullptr) {
      std::string_view text(sdp);
      if (text.starts_with("a=")) text.remove_prefix(2);
      lines.emplace_back(text);
    }
    g_free(sdp);
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  {
    std::lock_guard lock(local_mu_);
    local_candidates_ = std::move(lines);
  }
  emit([&] {
    if (events_.gathered) events_.gathered();
  });
}

std::string PeerConnection::local_description() const {
  sdp::Local local;
  std::random_device rd;
  local.session_id = (std::uint64_t{rd()} << 31) ^ rd();
  {
    std::lock_guard lock(local_mu_);
    local.ice_ufrag = local_ufrag_;
    local.ice_pwd = local_pwd_;
    local.candidates = local_candidates_;
  }
  local.fingerprint = cert_->fingerprint();
  local.setup = sdp::answer_setup(remote_.setup);
  local.mid = remote_.mid;
  local.sctp_port = 5000;
  local.max_message_size = config_.max_message_size;
  local.rejected = remote_.rejected;
  return sdp::write_answer_sdp(local);
}

void PeerConnection::on_component_state(unsigned state) {
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING:
    case NICE_COMPONENT_STATE_CONNECTING:
      set_state(PeerState::Connecting);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY: {
      ice_connected_ = true;
      DtlsEnd::Output out;
      {
        std::lock_guard lock(dtls_mu_);
        if (!dtls_) {
          const bool client = sdp::answer_setup(remote_.setup) == sdp::Setup::Active;
          dtls_ = std::make_unique<DtlsEnd>(cert_, client, remote_.fingerprint_hash,
                                            remote_.fingerprint);
        }
        if (!dtls_started_) {
          dtls_started_ = true;
          dtls_->start(out);
        }
      }
      send_datagrams(out.datagrams);
      break;
    }
    case NICE_COMPONENT_STATE_DISCONNECTED:
      if (ice_connected_) set_state(PeerState::Disconnected);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      set_state(PeerState::Failed);
      break;
    default:
      break;
  }
}

void PeerConnection::on_selected_pair(const std::string& remote) {
  // What the old path carried says nothing of the new one: the sizes up to the present one are
  // probed again, and the present one stays until they are (the stack can lower its packet
  // size but never raise it).
  if (remote != selected_remote_) {
    selected_remote_ = remote;
    if (mtu_searching_ || sctp_mtu_ > mtu::kBaseSize) {
      mtu_searching_ = true;
      prober_.restart(sctp_mtu_);
    }
  }
  emit([&] {
    if (events_.selected) events_.selected(remote);
  });
}

void PeerConnection::send_datagrams(const std::vector<std::string>& datagrams) {
  for (const auto& d : datagrams) {
    nice_agent_send(agent_, stream_, 1, static_cast<guint>(d.size()), d.data());
  }
}

void PeerConnection::on_datagram(const char* data, std::size_t len) {
  // Only DTLS records (first byte 20 to 63) travel here; libnice keeps STUN to itself.
  if (len == 0 || static_cast<unsigned char>(data[0]) < 20 ||
      static_cast<unsigned char>(data[0]) > 63) {
    return;
  }
  DtlsEnd::Output out;
  bool connected_now = false;
  DtlsState state;
  {
    std::lock_guard lock(dtls_mu_);
    if (!dtls_) {
      const bool client = sdp::answer_setup(remote_.setup) == sdp::Setup::Active;
      dtls_ =
          std::make_unique<DtlsEnd>(cert_, client, remote_.fingerprint_hash, remote_.fingerprint);
      dtls_started_ = true;
    }
    const bool before = dtls_->state() == DtlsState::Connected;
    dtls_->feed(std::string_view(data, len), out);
    state = dtls_->state();
    connected_now = !before && state == DtlsState::Connected;
  }
  send_datagrams(out.datagrams);
  if (state == DtlsState::Failed) {
    set_state(PeerState::Failed);
    return;
  }
  if (connected_now) start_sctp();
  // Outside the DTLS lock: SCTP answers at once through `on_sctp_out`, which takes it.
  for (const auto& p : out.plaintext) {
    if (closing_.load()) break;
    // What the stack would drop itself, had it checked.
    if (!sctp::sealed({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()})) continue;
    if (const auto size = mtu::confirmed(p, probe_nonce_); size && mtu_searching_) {
      prober_.answered(*size);
      settle_mtu(prober_.size());
    }
    usrsctp_conninput(reinterpret_cast<void*>(id_), p.data(), p.size(), 0);
  }
  // Our first packets on the association carry what a probe needs.
  probe_path_mtu();
  if (state == DtlsState::Closed) set_state(PeerState::Closed);
}

void PeerConnection::on_tick() {
  DtlsEnd::Output out;
  DtlsState state = DtlsState::Handshaking;
  {
    std::lock_guard lock(dtls_mu_);
    if (!dtls_) return;
    dtls_->tick(out);
    state = dtls_->state();
  }
  send_datagrams(out.datagrams);
  if (state == DtlsState::Failed) {
    set_state(PeerState::Failed);
    return;
  }
  probe_path_mtu();
}

void PeerConnection::probe_path_mtu() {
  if (!mtu_searching_ || !sctp_up_.load() || sock_.load() == nullptr) return;
  std::optional<std::array<std::uint8_t, 8>> addressing;
  {
    std::lock_guard lock(dtls_mu_);
    addressing = sctp_addressing_;
  }
  if (!addressing) return;
  const auto size = prober_.due(std::chrono::steady_clock::now());
  if (!size) {
    // No size was answered: the base size it is.
    if (!prober_.searching()) settle_mtu(prober_.size());
    return;
  }
  const std::string probe = mtu::probe(*addressing, probe_nonce_, *size);
  on_sctp_out(probe.data(), probe.size());
}

void PeerConnection::settle_mtu(std::size_t size) {
  mtu_searching_ = false;
  if (size < sctp_mtu_) set_sctp_mtu(size);
  std::vector<std::uint16_t> opened;
  {
    std::lock_guard lock(channels_mu_);
    packets_settled_ = true;
    opened.swap(unannounced_);
  }
  for (const std::uint16_t stream : opened) {
    emit([&] {
      if (events_.channel_open) events_.channel_open(stream);
    });
  }
}

void PeerConnection::set_sctp_mtu(std::size_t size) {
  struct socket* s = sock_.load();
  if (s == nullptr) return;
  sctp_mtu_ = size;
  sctp_paddrparams params{};
  params.spp_address.ss_family = AF_CONN;
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = static_cast<std::uint32_t>(size);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
}

void PeerConnection::start_sctp() {
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &sctp_receive,
                                    &sctp_send_room, 0, reinterpret_cast<void*>(id_));
  if (s == nullptr) {
    set_state(PeerState::Failed);
    return;
  }
  usrsctp_set_non_blocking(s, 1);
  linger lg{1, 0};
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // Room for the high-water mark and one more message of the largest the browser takes.
  const std::uint64_t largest =
      remote_.max_message_size == 0
          ? kMaxFrameLength - 1
          : std::min<std::uint64_t>(remote_.max_message_size, kMaxFrameLength - 1);
  send_buffer_ = config_.high_threshold + static_cast<std::size_t>(largest) + 1024 * 1024;
  int sndbuf = static_cast<int>(send_buffer_);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  int rcvbuf = static_cast<int>(std::max<std::size_t>(config_.max_message_size * 2, 1 << 20));
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  // The association starts at the largest packet size probed: the stack can lower it later but
  // never raise it. Until the probes have settled it no channel is announced, so no message is
  // queued in packets that the path may not carry.
  sctp_paddrparams params{};
  params.spp_address.ss_family = AF_CONN;
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = static_cast<std::uint32_t>(sctp_mtu_);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(5000);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_.sctp_port);
  sock_.store(s);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    set_state(PeerState::Failed);
    return;
  }
  const int r = usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  if (r < 0 && errno != EINPROGRESS) set_state(PeerState::Failed);
}

void PeerConnection::on_sctp_out(const void* data, std::size_t len) {
  DtlsEnd::Output out;
  {
    std::lock_guard lock(dtls_mu_);
    if (!dtls_) return;
    const std::string_view packet(static_cast<const char*>(data), len);
    if (auto addressing = mtu::addressing(packet)) sctp_addressing_ = addressing;
    if (packet.size() > kSctpCommonHeader &&
        static_cast<std::uint8_t>(packet[kSctpCommonHeader]) == kSctpAbortChunk) {
      abort_packet_.assign(packet);
    }
    dtls_->write(packet, out);
  }
  send_datagrams(out.datagrams);
}

void PeerConnection::on_notification(const void* data, std::size_t len) {
  const auto* n = static_cast<const sctp_notification*>(data);
  if (len < sizeof(n->sn_header)) return;
  if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && len >= sizeof(sctp_assoc_change)) {
    switch (n->sn_assoc_change.sac_state) {
      case SCTP_COMM_UP:
        sctp_up_.store(true);
        set_state(PeerState::Connected);
        break;
      case SCTP_COMM_LOST:
      case SCTP_SHUTDOWN_COMP:
      case SCTP_CANT_STR_ASSOC:
        set_state(PeerState::Closed);
        break;
      default:
        break;
    }
  } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT &&
             len >= sizeof(sctp_stream_reset_event)) {
    const auto& e = n->sn_strreset_event;
    if ((e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0) return;
    const std::size_t count =
        (std::min<std::size_t>(len, e.strreset_length) - sizeof(sctp_stream_reset_event)) /
        sizeof(std::uint16_t);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t stream = e.strreset_stream_list[i];
      bool known = false;
      {
        std::lock_guard lock(channels_mu_);
        known = channels_.erase(stream) > 0;
      }
      if (known)
        emit([&] {
          if (events_.channel_close) events_.channel_close(stream);
        });
    }
  }
}

void PeerConnection::on_sctp_in(const void* data, std::size_t len, std::uint16_t stream,
                                std::uint32_t ppid, int flags) {
  if (data == nullptr) {
    // The association is gone.
    set_state(PeerState::Closed);
    return;
  }
  if ((flags & MSG_NOTIFICATION) != 0) {
    on_notification(data, len);
    return;
  }
  const std::string_view bytes(static_cast<const char*>(data), len);
  auto piece = assembler_.take(stream, bytes, (flags & MSG_EOR) != 0);
  if (piece.status == dcep::Assembler::Status::TooLarge) {
    // A peer that sends more than it was told may is not carried on cut.
    set_state(PeerState::Failed);
    return;
  }
  if (piece.status != dcep::Assembler::Status::Whole) return;
  if (ppid == dcep::kPpidControl) {
    auto open = dcep::read_open(piece.message);
    if (!open) return;
    {
      std::lock_guard lock(channels_mu_);
      if (channels_.contains(stream)) return;
      channels_[stream] = open->unordered();
    }
    sctp_sndinfo info{};
    info.snd_sid = stream;
    info.snd_flags = SCTP_EOR;
    info.snd_ppid = htonl(dcep::kPpidControl);
    const std::string ack = dcep::ack();
    if (auto* s = sock_.load()) {
      usrsctp_sendv(s, ack.data(), ack.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO,
                    0);
    }
    {
      // No message may be queued in packets larger than the path carries.
      std::lock_guard lock(channels_mu_);
      if (!packets_settled_) {
        unannounced_.push_back(stream);
        return;
      }
    }
    emit([&] {
      if (events_.channel_open) events_.channel_open(stream);
    });
    return;
  }
  if (!dcep::is_user_ppid(ppid)) return;
  {
    std::lock_guard lock(channels_mu_);
    if (!channels_.contains(stream)) return;
  }
  std::string message(dcep::user_payload(ppid, piece.message));
  emit([&] {
    if (events_.message) events_.message(stream, std::move(message));
  });
}

void PeerConnection::on_sctp_room(std::uint32_t free_bytes) {
  const std::size_t now = send_buffer_ > free_bytes ? send_buffer_ - free_bytes : 0;
  const std::size_t before = buffered_.exchange(now);
  if (before > config_.low_threshold && now <= config_.low_threshold) {
    emit([&] {
      if (events_.room) events_.room();
    });
  }
}

PeerConnection::Send PeerConnection::send(std::uint16_t stream, std::string_view bytes) {
  struct socket* s = sock_.load();
  if (s == nullptr) return Send::Failed;
  const std::uint64_t limit =
      remote_.max_message_size == 0 ? kMaxFrameLength - 1 : remote_.max_message_size;
  if (bytes.size() > limit) return Send::Failed;
  bool unordered = false;
  {
    std::lock_guard lock(channels_mu_);
    auto it = channels_.find(stream);
    if (it == channels_.end()) return Send::Failed;
    unordered = it->second;
  }
  sctp_sndinfo info{};
  info.snd_sid = stream;
  info.snd_flags = SCTP_EOR | (unordered ? SCTP_UNORDERED : 0);
  static constexpr char kEmpty = 0;
  const bool empty = bytes.empty();
  info.snd_ppid = htonl(empty ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary);
  const void* data = empty ? &kEmpty : bytes.data();
  const std::size_t len = empty ? 1 : bytes.size();
  const ssize_t n =
      usrsctp_sendv(s, data, len, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
  if (n < 0) return errno == EWOULDBLOCK || errno == EAGAIN ? Send::Full : Send::Failed;
  buffered_.fetch_add(len);
  return Send::Sent;
}

// libnice (0.1.21) keeps no round-trip time of its candidate pairs; SCTP's smoothed one is
// measured over the same selected pair, end to end.
double PeerConnection::rtt_ms() const {
  struct socket* s = sock_.load();
  if (s == nullptr) return 0;
  sctp_status status{};
  socklen_t len = sizeof status;
  if (usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_STATUS, &status, &len) < 0) return 0;
  return static_cast<double>(status.sstat_primary.spinfo_srtt);
}

void PeerConnection::close() noexcept {
  {
    std::lock_guard lock(events_mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The stack goes on a thread of its own: closing never waits for its tasks.
  try {
    std::thread([self = shared_from_this()] { self->teardown(); }).detach();
  } catch (...) {
    teardown();
  }
}

void PeerConnection::tell_browser_closed() noexcept {
  try {
    std::string abort;
    {
      std::lock_guard lock(dtls_mu_);
      if (!dtls_ || dtls_->state() != DtlsState::Connected) return;
      abort = abort_packet_;
    }
    // The association is gone on our side, so nothing tells us whether the browser got the
    // ABORT: it goes again for a while, each time in a fresh record (a copy of the same record
    // would be dropped as a replay). The DTLS close alert follows, for a browser that takes it
    // as the end of the association.
    for (int i = 0; !abort.empty() && i < kAbortRepeats; ++i) {
      std::this_thread::sleep_for(kAbortEvery);
      DtlsEnd::Output out;
      {
        std::lock_guard lock(dtls_mu_);
        if (dtls_->state() != DtlsState::Connected) return;
        dtls_->write(abort, out);
      }
      send_datagrams(out.datagrams);
    }
    DtlsEnd::Output out;
    {
      std::lock_guard lock(dtls_mu_);
      dtls_->close(out);
    }
    send_datagrams(out.datagrams);
  } catch (...) {
    // Telling is a courtesy: the browser's ICE ends the connection regardless.
  }
}

void PeerConnection::teardown() noexcept {
  std::call_once(teardown_once_, [this] {
    {
      std::lock_guard lock(events_mu_);
      closed_ = true;
    }
    // The abort goes out while ICE still can carry it.
    if (struct socket* s = sock_.exchange(nullptr)) usrsctp_close(s);
    closing_.store(true);
    {
      std::lock_guard lock(registry_mu);
      registry.erase(id_);
    }
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    // Not on the loop's own thread: that would stall ICE while it waits.
    if (loop_thread_.joinable() && loop_thread_.get_id() != std::this_thread::get_id()) {
      tell_browser_closed();
    }
    if (loop_ != nullptr) run_on_loop(ctx_, [loop = loop_] { g_main_loop_quit(loop); });
    if (loop_thread_.joinable()) {
      // The last owner may be a task that the loop itself runs.
      if (loop_thread_.get_id() == std::this_thread::get_id()) {
        loop_thread_.detach();
        return;
      }
      loop_thread_.join();
    }
    if (agent_ != nullptr) g_object_unref(agent_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (ctx_ != nullptr) g_main_context_unref(ctx_);
    agent_ = nullptr;
    loop_ = nullptr;
    ctx_ = nullptr;
  });
}

}  // namespace portwick::detail
