#pragma once

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/plex/error.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/transport/http/message.hpp"

/// Linking Plex from the headset API: the status for every client; linking, unlinking and the
/// server choice for this PC only.
namespace keel::server::api::plex {

/// True only for a request that came straight over a loopback connection (127.0.0.0/8, ::1 or
/// an IPv4-mapped 127.0.0.0/8 peer). Requests carried in by the remote door reach the server
/// over loopback too; its origin mark makes them someone else's.
bool from_this_pc(const transport::http::Request& request);

/// The refusal of a link started from anywhere but this PC: 403 forbidden.
ApiError link_refused();

/// A link start's result as the answer: 200 with the code's JSON, or the error's answer.
transport::http::Response link_response(tl::expected<server::plex::PlexLinkCode, ApiError> result);

/// The status as `request` may see it: the PIN code of a link in progress goes only to this
/// PC (anyone who reads it could approve the link with an account of their own), so for
/// everyone else "linking" is null.
server::plex::PlexStatus status_for(server::plex::PlexStatus status,
                                    const transport::http::Request& request);

/// GET /v1/plex/status: 200 `PlexStatus`; never fails.
boost::asio::awaitable<transport::http::Response> status(const ApiState& state,
                                                         transport::http::Request& req);
/// POST /v1/plex/link (this PC only): asks for a PIN and starts its poll; 200 `PlexLinkCode`.
boost::asio::awaitable<transport::http::Response> link(const ApiState& state,
                                                       transport::http::Request& req);
/// DELETE /v1/plex/link (this PC only): forgets the link; 204.
boost::asio::awaitable<transport::http::Response> unlink(const ApiState& state,
                                                         transport::http::Request& req);
/// PUT /v1/plex/server (this PC only, body `PickServer`): makes one of the account's servers
/// the chosen one and writes plex.json; 204.
boost::asio::awaitable<transport::http::Response> pick_server(const ApiState& state,
                                                              transport::http::Request& req);

}  // namespace keel::server::api::plex
