#pragma once

#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/http/message.hpp"
#include "keel/server/plex/error.hpp"
#include "keel/server/plex/hub.hpp"

/// The pieces of the Plex API for headset apps that linking needs: the mapping of Plex client
/// errors to API errors, the this-PC test of the link route, and the link answer.
namespace keel::server::api::plex {

/// True only for a request that came straight over a loopback connection (127.0.0.0/8, ::1 or
/// an IPv4-mapped 127.0.0.0/8 peer). Requests carried in by the remote door reach the server
/// over loopback too; its origin mark makes them someone else's.
bool from_this_pc(const http::Request& request);

/// The refusal of a link started from anywhere but this PC: 403 forbidden.
ApiError link_refused();

/// A link start's result as the answer: 200 with the code's JSON, or the error's answer.
http::Response link_response(tl::expected<server::plex::PlexLinkCode, ApiError> result);

}  // namespace keel::server::api::plex
