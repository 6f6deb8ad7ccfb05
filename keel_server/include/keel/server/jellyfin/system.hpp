#pragma once

#include <boost/asio/awaitable.hpp>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// Who the server is, who may sign in, and the fixed answers TV apps expect before and after
/// sign-in. No state of their own; none fails because of Plex.
namespace keel::server::jellyfin {

using Answer = boost::asio::awaitable<transport::http::Response>;

/// GET /System/Info and /System/Info/Public: the server information record. "LocalAddress" is
/// built from the Host header only when it names this computer (the listener's own check),
/// else "http://127.0.0.1".
Answer system_info(const api::ApiState& state, transport::http::Request& req);
/// GET and POST /System/Ping: "Jellyfin Server" as plain text.
Answer ping(const api::ApiState& state, transport::http::Request& req);
/// GET /Branding/Configuration.
Answer branding(const api::ApiState& state, transport::http::Request& req);
/// GET /QuickConnect/Enabled: false.
Answer quick_connect_enabled(const api::ApiState& state, transport::http::Request& req);
/// GET /Users/Public: one profile record per Plex Home user when there are two or more, else
/// the one API user.
Answer public_users(const api::ApiState& state, transport::http::Request& req);
/// GET /Users/Me and /Users/{user}: the caller's profile (token from the headers) when it is
/// still a Home user, else the one API user. The path's user is never read.
Answer me(const api::ApiState& state, transport::http::Request& req);
/// POST /Users/Configuration and /Users/{user}/Configuration: the body (null when not JSON)
/// goes to the view preferences; 204 whatever came of it.
Answer save_configuration(const api::ApiState& state, transport::http::Request& req);
/// 204; the body is not read.
Answer no_content(const api::ApiState& state, transport::http::Request& req);
/// 200 [].
Answer empty_list(const api::ApiState& state, transport::http::Request& req);
/// 200, a query result without items.
Answer empty_result(const api::ApiState& state, transport::http::Request& req);

}  // namespace keel::server::jellyfin
