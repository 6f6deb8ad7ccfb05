#pragma once

#include <memory>
#include <optional>
#include <string>

#include "keel/server/filter.hpp"
#include "keel/server/remote/link_meter.hpp"
#include "keel/transport/http/message.hpp"
#include "keel/transport/registry.hpp"

/// The marks on every request that the remote door carries to the router for a device.
namespace keel::server::remote::door {

/// Which paired device sent the request (its key text).
struct DeviceKey {
  std::string text;
};

/// The device is at home: the server treats the request like one from the home network. It is
/// the mark the home-network filter and the "this PC only" checks already know.
using LocalDevice = filter::RemoteAtHome;

/// The device is away from home.
struct RemoteDevice {
  std::string id;
  /// The paired device's name.
  std::string name;
  /// The tunnel's meter of its link; none for the web door.
  std::shared_ptr<LinkMeter> meter;
};

/// Where a carried request's device is.
struct DeviceMark {
  std::string key;
  /// Set: away from home; none: at home.
  std::optional<RemoteDevice> away;
};

/// Puts `DeviceKey` and exactly one of `LocalDevice` and `RemoteDevice` on `req`, with the
/// server's own marks for an away device (the filter's peer mark and the enhanced routes'
/// link meter), replacing whatever door marks the request had.
void mark_request(transport::http::Request& req, const DeviceMark& mark);

/// The router prepared for the requests of one door connection, exactly as for a local
/// connection (its registration context and counted streams), with every request marked.
transport::http::ServicePtr door_pipeline(transport::http::ServicePtr router,
                                          const transport::ConnectionContext& ctx, DeviceMark mark);

}  // namespace keel::server::remote::door
