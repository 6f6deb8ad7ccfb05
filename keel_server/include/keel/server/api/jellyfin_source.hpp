#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// The /v1/jellyfin-source endpoints: the link status for every client; linking, unlinking,
/// Quick Connect and discovery for this PC only.
namespace keel::server::api::jellyfin_source {

/// The body of POST /v1/jellyfin-source/link. `password` is a secret: it only goes into the
/// upstream sign-in request.
struct Link {
  std::string address;
  std::string username;
  std::string password;
};

/// The body of POST /v1/jellyfin-source/quick-connect.
struct QuickConnect {
  std::string address;
};

/// The request's body as `Link` (object with keys matched exactly, or an array of up to three
/// texts; address required), else the JSON body reader's plain-text refusal.
tl::expected<Link, transport::http::Response> read_link(const transport::http::Request& req);
/// The request's body as `QuickConnect`, else the JSON body reader's refusal.
tl::expected<QuickConnect, transport::http::Response> read_quick_connect(
    const transport::http::Request& req);

/// None when the request's TCP peer is this PC (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104) and
/// no door carried it in; else 403 forbidden "Jellyfin is linked on the PC itself, in the
/// Vorelan Server window".
std::optional<ApiError> require_this_pc(const transport::http::Request& req);

/// GET /v1/jellyfin-source/status: the fresh `JellyfinStatus`.
boost::asio::awaitable<transport::http::Response> status(const ApiState& state,
                                                         transport::http::Request& req);
/// POST /v1/jellyfin-source/link: signs in with a name and password.
boost::asio::awaitable<transport::http::Response> link(const ApiState& state,
                                                       transport::http::Request& req);
/// DELETE /v1/jellyfin-source/link: 204 after forgetting the link.
boost::asio::awaitable<transport::http::Response> unlink(const ApiState& state,
                                                         transport::http::Request& req);
/// POST /v1/jellyfin-source/quick-connect: the new code.
boost::asio::awaitable<transport::http::Response> quick_connect(const ApiState& state,
                                                                transport::http::Request& req);
/// GET /v1/jellyfin-source/discover: the servers found.
boost::asio::awaitable<transport::http::Response> discover(const ApiState& state,
                                                           transport::http::Request& req);

}  // namespace keel::server::api::jellyfin_source
