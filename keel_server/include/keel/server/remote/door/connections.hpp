#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "keel/server/remote/door/context.hpp"
#include "keel/transport/quic/endpoint.hpp"

/// The door's two browser labels: a paired browser's WebRTC offer and a lobby offer, each one
/// exchange bounded in time, answered by the door context's `browsers`.
namespace keel::server::remote::door {

/// How long a browser's exchange may take, and how long after it the peer has to close.
inline constexpr std::chrono::seconds kBrowserExchangeLimit{15};

/// A paired browser's offer: 403 "not paired" for a key the hub does not know.
boost::asio::awaitable<void> serve_webrtc(std::shared_ptr<transport::quic::Connection> conn,
                                          std::string device, DoorContext ctx);
/// A lobby offer over a home path, while one of the lobby's permits is free: 451 "only at home"
/// for a connection that is not on a home path (before it takes a permit), 451 "busy" when none
/// is free.
boost::asio::awaitable<void> serve_lobby(std::shared_ptr<transport::quic::Connection> conn,
                                         std::string device, DoorContext ctx);

}  // namespace keel::server::remote::door
