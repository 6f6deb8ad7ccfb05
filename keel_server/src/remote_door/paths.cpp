/*
 * Reads the state of a QUIC connection's network paths and decides from it whether a device counts
 * as being at home. QuicLink turns the connection's figures into a PathsView snapshot, and the
 * naming, logging and home checks each take a fresh one through selected_path. TransportLog,
 * Carried and HomeState keep what must last between calls: counter baselines, the last known path
 * name and the start of a relay stretch. They hold no locks, so the calls for one connection have
 * to be serialized by the caller.
 */
#include "keel/server/remote/door/paths.hpp"

#include <cstdlib>

#include "keel/core/log.hpp"

namespace keel::server::remote::door {

namespace {

namespace ip = boost::asio::ip;
namespace quic = transport::quic;
using udp = boost::asio::ip::udp;

constexpr std::uint64_t kTransportLogBytes = 65'536;
constexpr auto kRelayGraceHome = std::chrono::seconds(20);
// Shorter than kRelayGraceHome, so a TV that drops to the relay is closed after 8 s, while it
// would still count as home until 20 s.
constexpr auto kTvStuckOnRelay = std::chrono::seconds(8);

// An IPv4 address carried in IPv6 form fails the IPv6 loopback test, so peer_of needs the plain
// IPv4 form first.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A counter that went backwards gives 0 instead of a huge unsigned difference.
std::uint64_t rise(std::uint64_t now, std::uint64_t before) {
  return now > before ? now - before : 0;
}

}  // namespace

DoorTransport transport_for(std::optional<std::string_view> cc) {
  DoorTransport t;
  auto& s = t.settings;
  s.keep_alive = std::chrono::seconds(5);
  // The starting windows equal their maximums. Four streams with full 2 MiB windows use up the 8
  // MiB connection window.
  s.stream_window = 2'097'152;
  s.max_stream_window = 2'097'152;
  s.connection_window = 8'388'608;
  s.max_connection_window = 8'388'608;
  s.send_window = 16'777'216;
  s.congestion = quic::Congestion::Bbr2;
  // Just the exact text "gcc" changes anything, and it changes `asked` alone; the settings carry
  // Bbr2 either way.
  if (cc && *cc == "gcc") t.asked = DoorCongestion::Gcc;
  return t;
}

DoorTransport transport() {
  const char* cc = std::getenv("VORELAN_DOOR_CC");
  return transport_for(cc ? std::optional<std::string_view>(cc) : std::nullopt);
}

// Statistics are kept per connection, so every row of one snapshot repeats the same rtt, window
// and loss figures. An id is the position in this snapshot and shouldn't be compared with ids from
// another.
PathsView QuicLink::paths() const {
  PathsView view;
  const auto infos = conn_->paths();
  if (infos.empty()) return view;
  const auto st = conn_->stats();
  for (std::size_t i = 0; i < infos.size(); ++i) {
    DoorPath p;
    p.id = i;
    p.remote = infos[i].remote;
    p.rtt = st.smoothed_rtt;
    p.cwnd = st.congestion_window;
    // Without a bandwidth estimate the delivery rate stands in, times 8 to get bits: 1,000,000
    // becomes 8,000,000, printed as 8Mbit.
    p.estimate_bps = st.bandwidth_estimate.value_or(st.delivery_rate * 8);
    p.timestamps = st.receive_timestamps.value_or(0);
    p.lost = st.lost_packets.value_or(0);
    p.sent = st.datagrams_sent;
    // If several paths are marked selected, the first one wins.
    if (infos[i].selected && !view.selected) view.selected = p.id;
    view.paths.push_back(std::move(p));
  }
  return view;
}

quic::ConnectionStats QuicLink::stats() const { return conn_->stats(); }

void QuicLink::close(std::uint64_t code, std::string_view reason) { conn_->close(code, reason); }

// The pointer points into `view`, so callers keep the view in a named local for as long as they
// use the result.
const DoorPath* selected_path(const PathsView& view) {
  if (view.paths.empty() || !view.selected) return nullptr;
  for (const auto& p : view.paths) {
    if (p.id == *view.selected) return &p;
  }
  return nullptr;
}

namespace {

// Null means either no path or a relayed one; callers that must tell them apart also test `p`.
const udp::endpoint* direct_of(const DoorPath* p) {
  return p == nullptr ? nullptr : std::get_if<udp::endpoint>(&p->remote);
}

bool home_path(const DoorPath* p, const HomeTest& home) {
  const auto* direct = direct_of(p);
  // With an empty home test no path counts as home.
  return direct != nullptr && home && home(direct->address());
}

}  // namespace

bool on_local_path(const DoorLink& link, const HomeTest& home) {
  const auto view = link.paths();
  return home_path(selected_path(view), home);
}

std::string_view path_name(const DoorLink& link, const HomeTest& home) {
  const auto view = link.paths();
  const DoorPath* p = selected_path(view);
  // The order matters: a home path is also direct, so "local" must be tested before "direct". The
  // results are literals and stay valid after the view is gone.
  if (home_path(p, home)) return "local";
  if (p == nullptr) return "connecting";
  if (direct_of(p) != nullptr) return "direct";
  return "relayed";
}

std::optional<udp::endpoint> peer_of(const DoorLink& link) {
  const auto view = link.paths();
  const auto* direct = direct_of(selected_path(view));
  if (direct == nullptr) return std::nullopt;
  const ip::address a = unmapped(direct->address());
  if (a.is_loopback()) return std::nullopt;
  // The plain form served the loopback test alone; the endpoint goes back as the path holds it.
  return *direct;
}

std::string socket_text(const udp::endpoint& at) {
  const ip::address a = at.address();
  // IPv6 text has colons of its own, so brackets set it apart from the port.
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ':' + std::to_string(at.port());
}

std::string describe_paths(const DoorLink& link) {
  const auto view = link.paths();
  if (view.paths.empty()) return "none";
  std::string out;
  for (const auto& p : view.paths) {
    if (!out.empty()) out += ", ";
    // The star marks the selected path among the comma-separated entries.
    if (view.selected && p.id == *view.selected) out += '*';
    if (const auto* d = std::get_if<udp::endpoint>(&p.remote)) {
      out += socket_text(*d);
    } else {
      out += std::get<RelayAddress>(p.remote).url;
    }
    out += " rtt=" + std::to_string(whole_ms(p.rtt)) + "ms cwnd=" + std::to_string(p.cwnd) +
           " estimate=" + std::to_string(p.estimate_bps / 1'000'000) +
           "Mbit timestamps=" + std::to_string(p.timestamps) + " lost=" + std::to_string(p.lost) +
           "/" + std::to_string(p.sent);
  }
  return out;
}

bool TransportLog::tick(const DoorLink& link, std::string_view device) {
  // Reports on every second call, so at the tunnel's 5-second tick a line can appear about every
  // 10 seconds.
  if (++ticks < 2) return false;
  ticks = 0;
  const auto st = link.stats();
  const std::uint64_t now_sent = st.udp_bytes_sent;
  const std::uint64_t now_lost = st.lost_packets.value_or(0);
  const std::uint64_t now_congestion = st.congestion_events.value_or(0);
  const std::uint64_t now_data_blocked = st.data_blocked_sent.value_or(0);
  const std::uint64_t now_stream_blocked = st.stream_data_blocked_sent.value_or(0);
  const std::uint64_t now_max_stream_data = st.max_stream_data_received.value_or(0);
  const std::uint64_t now_max_data = st.max_data_received.value_or(0);
  const std::uint64_t grew = rise(now_sent, sent);
  const bool logged = grew >= kTransportLogBytes;
  if (logged) {
    // A counter the transport does not keep is left out of the line, never written as 0.
    std::string kept;
    const auto add = [&](std::string_view name, const std::optional<std::uint64_t>& now,
                         std::uint64_t before) {
      // The baselines store 0 for a missing counter, so presence has to be judged from the
      // optional itself.
      if (!now) return;
      kept += ' ';
      kept += name;
      kept += '=';
      kept += std::to_string(rise(*now, before));
    };
    add("lost", st.lost_packets, lost);
    add("congestion", st.congestion_events, congestion);
    add("data_blocked", st.data_blocked_sent, data_blocked);
    add("stream_blocked", st.stream_data_blocked_sent, stream_blocked);
    add("max_stream_data", st.max_stream_data_received, max_stream_data);
    add("max_data", st.max_data_received, max_data);
    KEEL_INFO("door transport device={} sent={}{} paths={}", device, grew, kept,
              describe_paths(link));
  }
  // Baselines move on even when nothing was logged, so quiet rounds don't add up: two rounds of
  // 40,000 bytes each stay under the 65,536 limit and log nothing.
  sent = now_sent;
  lost = now_lost;
  congestion = now_congestion;
  data_blocked = now_data_blocked;
  stream_blocked = now_stream_blocked;
  max_stream_data = now_max_stream_data;
  max_data = now_max_data;
  return logged;
}

void Carried::count(RemoteHub& hub, std::string_view path_kind, Instant now) {
  // While no path is selected, the last known name stays, and bytes are booked under it.
  if (path_kind != "connecting") path = std::string(path_kind);
  const std::uint64_t total = counters ? counters->sent() + counters->received() : 0;
  const std::uint64_t elapsed = now > last ? whole_ms(now - last) : 0;
  last = now;
  const std::uint64_t before = std::exchange(bytes, total);
  // `last` has already moved on, so the time of an interval without traffic is dropped, not added
  // to the next record.
  if (total == before) return;
  hub.usage().record(hub.clock()->now_ms(), path, elapsed, rise(total, before));
}

HomeVerdict update_home_or_close(HomeState& state, DoorLink& link, const DoorContext& ctx,
                                 std::string_view device, HomeState::Instant now) {
  const auto view = link.paths();
  const DoorPath* p = selected_path(view);
  // Without a selected path the state stays as it was, and a relay stretch already begun keeps
  // running.
  if (p != nullptr) {
    if (direct_of(p) != nullptr) {
      state.relay_since.reset();
      if (home_path(p, ctx.home_test)) {
        state.home = true;
        state.seen_home = true;
      } else {
        state.home = false;
      }
    } else if (!state.outside) {
      // A device that may not be used outside gets no grace: moving to the relay ends its home
      // state at once, and the call closes the link below.
      state.home = false;
      state.relay_since.reset();
    } else {
      if (!state.relay_since) state.relay_since = now;
      // The relay can only take the home state away, never give it. With relay_since at 100 s, the
      // device is home until 120 s.
      if (state.home && now - *state.relay_since >= kRelayGraceHome) state.home = false;
    }
  }
  // Needs `seen_home`, so a TV that was never on the home network may stay on the relay. The check
  // comes before the Home verdict because at 8 s the state is still home.
  if (state.outside && state.kind == DeviceKind::Tv && state.seen_home && state.relay_since &&
      now >= *state.relay_since && now - *state.relay_since >= kTvStuckOnRelay) {
    KEEL_INFO("closing home TV stuck on relay so it reconnects on local network device={}", device);
    link.close(452, "reconnect on local network");
    return HomeVerdict::Closed;
  }
  if (state.home) return HomeVerdict::Home;
  if (state.outside) return HomeVerdict::Away;
  KEEL_INFO("closed a device outside the home device={}", device);
  link.close(451, "only at home");
  return HomeVerdict::Closed;
}

}  // namespace keel::server::remote::door
