#pragma once

#include <memory>
#include <string_view>

#include "keel/server/api/router.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// The entry of the Jellyfin-compatible API: its route table, joined after the /v1 routes, and
/// the profile layer around the router.
namespace keel::server::jellyfin {

/// Adds the Jellyfin routes to `router` (after the /v1 routes, before the fallback). GET routes
/// answer HEAD too.
void routes(api::Router& router);

/// Logs "jellyfin route not answered" (method, path) for a request no route answered; not for
/// an empty path, one without a leading "/", /v1 paths, or the event socket that clients retry
/// in a loop ("/socket").
void note_unknown(std::string_view method, std::string_view path);

/// Runs each request as the Plex Home profile its access token (headers, then "api_key")
/// names, when one is filed; never refuses a request.
transport::http::ServicePtr profile_layer(std::shared_ptr<const api::ApiState> state,
                                          transport::http::ServicePtr inner);

/// The server's whole application: the /v1 routes, the Jellyfin routes, the fallback with its
/// note, and every layer (the profile layer innermost). What the running server serves.
transport::http::ServicePtr server_router(std::shared_ptr<const api::ApiState> state);

}  // namespace keel::server::jellyfin
