#pragma once

#include <boost/asio/awaitable.hpp>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api::plex {

/// GET /v1/items/{item_id}: the library-item record of a local title, of a Plex title
/// ("plex-" + rating key) or of an upstream Jellyfin title ("plex-jf_" + 32 hex digits).
/// A "plex-" id of any other form is refused (400 "malformed Plex id") before anything is sent;
/// a title without a playable file answers 409 "Plex has no playable file for this title".
boost::asio::awaitable<transport::http::Response> item_record(const ApiState& state,
                                                              transport::http::Request& req);

}  // namespace keel::server::api::plex
