#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/remote/door/context.hpp"
#include "keel/server/remote/hub.hpp"
#include "keel/server/remote/relays.hpp"
#include "keel/transport/quic/endpoint.hpp"

namespace keel::server::remote::door {

/// The door's protocol labels, in the order it offers them.
inline constexpr std::array<std::string_view, 5> kDoorLabels{
    "vorelan/tunnel/1", "vorelan/pair/1", "vorelan/join/1", "vorelan/webrtc/1", "vorelan/lobby/1"};

/// Why a door has no endpoint when the hub has no identity.
inline constexpr std::string_view kNoKey = "This PC has no remote access key.";

/// A door endpoint: the hub's identity as its key, the door's labels and transport settings,
/// bound to exactly `addresses` (nothing is bound that the caller did not name). Fails with the
/// text of what went wrong.
tl::expected<std::shared_ptr<transport::quic::Endpoint>, std::string> bind_endpoint(
    boost::asio::any_io_executor ex, const RemoteHub& hub,
    std::vector<boost::asio::ip::udp::endpoint> addresses);

/// Why binding `addresses` failed, with its chain of causes: "could not bind the door endpoint:
/// binding 0.0.0.0:47800, [::]:47800 failed: Address already in use (os error 98)".
std::string bind_failure(const std::vector<boost::asio::ip::udp::endpoint>& addresses,
                         const boost::system::error_code& ec);

/// One generation's endpoint with its service profile and relay map. The QUIC transport has no
/// relay client or address publishing of its own, so the map is kept here, where a running
/// endpoint's relays are changed without a rebuild. Safe from any thread.
class DoorEndpoint {
 public:
  DoorEndpoint(std::shared_ptr<transport::quic::Endpoint> quic, bool standard, RelayMap relays)
      : quic_(std::move(quic)), standard_(standard), relays_(std::move(relays)) {}

  const std::shared_ptr<transport::quic::Endpoint>& quic() const noexcept { return quic_; }
  /// The standard profile (outside on) rather than the minimal one.
  bool standard_profile() const noexcept { return standard_; }
  RelayMap relays() const;
  /// Adds the entry, or replaces the one with its URL.
  void set_relay(RelayEntry entry);
  void remove_relay(std::string_view url);

 private:
  std::shared_ptr<transport::quic::Endpoint> quic_;
  bool standard_;
  mutable std::mutex mu_;
  RelayMap relays_;
};

/// What the door task follows for the server's life.
struct DoorInputs {
  std::shared_ptr<RemoteHub> hub;
  core::WatchReceiver<std::shared_ptr<const core::Settings>> settings;
  /// The relay list; none: relays are never configured.
  std::optional<core::WatchReceiver<RelaysPtr>> relays;
  /// The server's stop signal.
  core::StopSignal stop;
  /// Handed to each generation's accept loop with its own closing signal and outside flag.
  /// Its `bind` addresses are bound with the settings' port; empty: 0.0.0.0 and ::.
  DoorContext ctx;
  /// How long a door that could not start waits before it tries again.
  std::chrono::nanoseconds retry = std::chrono::seconds(30);
  /// Told of every endpoint that came up (tests follow rebuilds with it).
  std::function<void(const std::shared_ptr<DoorEndpoint>&)> on_bound;
};

/// The door task: binds an endpoint on the settings' port, reports the door state to the hub,
/// serves it, rebuilds it when the port or remote access changes, applies relay changes to the
/// running endpoint, retries a failed start, and ends with the server's stop signal (or when
/// the settings can no longer be watched). Run it on a strand.
boost::asio::awaitable<void> supervise(DoorInputs in);

}  // namespace keel::server::remote::door
