#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// Pictures of the Plex Home profiles, fetched from the Plex account service per request.
namespace keel::server::jellyfin {

/// Longest picture passed on.
inline constexpr std::size_t kUserImageLimit = 32 * 1024 * 1024;

/// Whether a picture address may be fetched: "https://", an absolute address with a host and
/// no user information, the host `domain` itself or below it (exact letter case).
bool is_account_picture(std::string_view thumb, std::string_view domain);

/// GET /Users/{user}/Images/{kind}: the picture of the Home user the id names (dashes and
/// letter case ignored), as "image/png" with a day's cache lifetime. Any {kind} gives it.
boost::asio::awaitable<transport::http::Response> user_image(const api::ApiState& state,
                                                             transport::http::Request& req);

}  // namespace keel::server::jellyfin
