#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keel/server/remote/door/context.hpp"
#include "keel/server/remote/hub.hpp"
#include "keel/transport/quic/endpoint.hpp"
#include "keel/transport/registry.hpp"

/// The door's policy for its endpoint and each device connection: transport settings, what
/// kind of network path a connection is on, usage counting per path kind and the check that
/// keeps a device that should be at home on the home network.
namespace keel::server::remote::door {

/// Which congestion controller the door asks for.
enum class DoorCongestion { Bbr3, Gcc };

/// The door's transport settings, and the controller that was asked for. The QUIC library has
/// neither BBR version 3 nor a delay-based controller: both run on its newest BBR, and receive
/// timestamps are not available.
struct DoorTransport {
  transport::quic::TransportSettings settings;
  DoorCongestion asked = DoorCongestion::Bbr3;
};

/// The settings for `VORELAN_DOOR_CC` set to `cc` (none: unset). Gcc only for exactly "gcc".
DoorTransport transport_for(std::optional<std::string_view> cc);
/// `transport_for` with the environment read now.
DoorTransport transport();

/// A relay server as a path's remote end.
struct RelayAddress {
  std::string url;
};

/// One network path of a device connection.
struct DoorPath {
  std::uint64_t id = 0;
  std::variant<boost::asio::ip::udp::endpoint, RelayAddress> remote;
  std::chrono::nanoseconds rtt{0};
  std::uint64_t cwnd = 0;
  /// Bits per second; 0 when the transport has none.
  std::uint64_t estimate_bps = 0;
  std::uint64_t timestamps = 0;
  std::uint64_t lost = 0;
  std::uint64_t sent = 0;
};

/// A connection's paths and the id of the selected one.
struct PathsView {
  std::vector<DoorPath> paths;
  std::optional<std::uint64_t> selected;
};

/// What the policy reads of a device connection and how it closes one: the transport's
/// connection in the server, a scripted one in tests. Safe from any thread.
class DoorLink {
 public:
  virtual ~DoorLink() = default;
  virtual PathsView paths() const = 0;
  virtual transport::quic::ConnectionStats stats() const = 0;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

/// `DoorLink` over a connection of the QUIC transport.
class QuicLink final : public DoorLink {
 public:
  explicit QuicLink(std::shared_ptr<transport::quic::Connection> conn) : conn_(std::move(conn)) {}
  PathsView paths() const override;
  transport::quic::ConnectionStats stats() const override;
  void close(std::uint64_t code, std::string_view reason) override;

 private:
  std::shared_ptr<transport::quic::Connection> conn_;
};

/// The selected path: the first with the selected id; none without paths or selection.
const DoorPath* selected_path(const PathsView& view);
/// The selected path is direct and the home test accepts its address.
bool on_local_path(const DoorLink& link, const HomeTest& home);
/// "local", "direct", "relayed" or "connecting".
std::string_view path_name(const DoorLink& link, const HomeTest& home);
/// The selected path's remote socket address when it is direct and not loopback.
std::optional<boost::asio::ip::udp::endpoint> peer_of(const DoorLink& link);
/// A socket address as "192.168.1.20:4000" or "[::1]:443".
std::string socket_text(const boost::asio::ip::udp::endpoint& at);
/// Each path as "*"(selected) address " rtt=..ms cwnd=.. estimate=..Mbit timestamps=.. lost=../..",
/// joined with ", "; "none" without paths.
std::string describe_paths(const DoorLink& link);

/// The transport counters of one connection at its last check (every second tick).
struct TransportLog {
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
  std::uint64_t congestion = 0;
  std::uint64_t data_blocked = 0;
  std::uint64_t stream_blocked = 0;
  std::uint64_t max_stream_data = 0;
  std::uint64_t max_data = 0;
  std::uint32_t ticks = 0;

  /// One 5-second tick: every second one compares the counters and logs "door transport" when
  /// at least 64 KiB more were sent. Returns whether it logged.
  bool tick(const DoorLink& link, std::string_view device);
};

/// The bytes a connection carried, counted into the hub's usage log by path kind.
struct Carried {
  using Instant = std::chrono::steady_clock::time_point;

  /// The last path kind that was not "connecting".
  std::string path;
  std::uint64_t bytes = 0;
  /// The registration's byte counter (sent plus received is the carried total).
  std::shared_ptr<transport::ByteCounter> counters;
  Instant last{};

  /// Records what moved since the last count (nothing when nothing moved) at `now`.
  void count(RemoteHub& hub, std::string_view path_kind,
             Instant now = std::chrono::steady_clock::now());
};

/// Where a device of one connection counts as being.
struct HomeState {
  using Instant = std::chrono::steady_clock::time_point;

  std::optional<Instant> relay_since;
  bool home = false;
  bool seen_home = false;
  bool outside = false;
  DeviceKind kind = DeviceKind::Tv;
};

/// What `update_home_or_close` decided.
enum class HomeVerdict { Away = 0, Home = 1, Closed = 2 };

/// Updates `state` from the selected path and closes a device that must not be served: 452
/// "reconnect on local network" for a home TV stuck on a relay, 451 "only at home" for a device
/// outside the home while the door serves only the home.
HomeVerdict update_home_or_close(HomeState& state, DoorLink& link, const DoorContext& ctx,
                                 std::string_view device,
                                 HomeState::Instant now = std::chrono::steady_clock::now());

}  // namespace keel::server::remote::door
