#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "keel/server/api/router.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {

/// The server's one HTTP application: every /v1 route, the fallback and the router layers (from
/// the outside in: the JSON error layer, the same-origin check, the local-network filter, the
/// client-name layer). Never fails.
transport::http::ServicePtr build_router(std::shared_ptr<const ApiState> state);

/// The route table alone, without layers (what `build_router` wraps).
std::shared_ptr<const Router> route_table(std::shared_ptr<const ApiState> state);

/// What a higher area adds to the server's application: the Jellyfin-compatible API lives above
/// this one and joins it here. Empty members add nothing.
struct RouterExtras {
  /// Adds routes after the /v1 routes, before the fallback.
  std::function<void(Router&)> routes;
  /// Wraps the route table, inside the client-name layer.
  std::function<transport::http::ServicePtr(transport::http::ServicePtr)> inner_layers;
  /// Told by the fallback of every unrouted request (method, path without query).
  std::function<void(std::string_view method, std::string_view path)> note_unknown;
};

/// `build_router` with the extras' routes, layers and fallback note.
transport::http::ServicePtr build_router_with(std::shared_ptr<const ApiState> state,
                                              const RouterExtras& extras);
/// `route_table` with the extras' routes and fallback note.
std::shared_ptr<const Router> route_table_with(std::shared_ptr<const ApiState> state,
                                               const RouterExtras& extras);


/// Answers 404 "no such endpoint".
boost::asio::awaitable<transport::http::Response> fallback(const ApiState& state,
                                                           transport::http::Request& req);

/// GET /v1/transport: {"kind":"tcp"} for a request that carries its connection context.
boost::asio::awaitable<transport::http::Response> transport(const ApiState& state,
                                                            transport::http::Request& req);

}  // namespace keel::server::api
