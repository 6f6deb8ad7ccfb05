#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/server/remote/hub.hpp"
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

}  // namespace keel::server::remote::door
