#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// Who may use the API: the local network, and paired devices through the remote door (away
/// from home without the source-linking routes).
namespace keel::server::filter {

/// Request mark of the remote door: the device is at home.
struct RemoteAtHome {};
/// Request mark of the remote door: a paired device away from home.
struct RemotePeer {
  std::string node_id;
};

/// The home test of the filter and of the remote door alike: IPv4 10/8, 127/8, 169.254/16,
/// 172.16/12 and 192.168/16, IPv6 ::1, fc00::/7 and fe80::/10; IPv4-mapped IPv6 addresses are
/// judged by their IPv4 address. The shared range 100.64.0.0/10 is not home: carrier-grade NAT
/// puts strangers there.
bool is_local_network_addr(const boost::asio::ip::address& addr) noexcept;

/// Whether a Host header value (name or address, optional port) names this computer only:
/// "localhost" and names below it, 127.0.0.0/8, [::1]. A page that rebinds its own name to
/// 127.0.0.1 still sends its own name and so is refused.
bool is_loopback_host(std::string_view host) noexcept;

/// The source-linking paths refused to devices away from home, decided on the path with its
/// percent-encoding decoded, repeated slashes folded and ASCII case ignored, so no spelling of
/// them slips past.
bool is_home_only_path(std::string_view path);

/// Whether an Origin header value is this server's own loopback origin: "http://127.0.0.1:P",
/// "http://localhost:P" or "http://[::1]:P" with P = `port` (left out only for 80), scheme and
/// name in any ASCII case. Never for port 0.
bool is_own_origin(std::string_view origin, std::uint16_t port) noexcept;

/// Refuses (403) every request whose Origin header is present and is not the server's own
/// loopback origin, the port being the one its connection was accepted on: another site's page
/// could otherwise make the browser send it requests, even ones without a body that need no
/// permission. Requests without Origin (apps, tools) pass.
transport::http::ServicePtr same_origin_only(transport::http::ServicePtr inner);

/// Tells whether the route a path matches is home-only (the router's own knowledge).
using HomeOnlyRoute = std::function<bool(std::string_view path)>;

/// The filter layer around `inner`.
transport::http::ServicePtr local_network_only(std::shared_ptr<const api::ApiState> state,
                                               HomeOnlyRoute home_only_route,
                                               transport::http::ServicePtr inner);

}  // namespace keel::server::filter
