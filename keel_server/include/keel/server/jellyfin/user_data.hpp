#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "keel/core/json.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "keel/transport/http/message.hpp"

/// A user's data about one title: favourite, rating or like, played. Ratings of Plex and
/// upstream titles live on those servers; favourites and folder items' likes in the local marks.
namespace keel::server::jellyfin::more {

/// The likes value of a UserData body: a numeric "Rating" above 0 (at most 10), none for 0 or
/// below; without one, "Likes" true 10 and false 2. The outer none: the body changes no rating.
std::optional<std::optional<double>> body_likes(const core::json::Value& body);

/// GET /UserItems/{id}/UserData and /Users/{user}/Items/{id}/UserData.
boost::asio::awaitable<transport::http::Response> get_user_data(const api::ApiState& state,
                                                                transport::http::Request& req);
/// POST /UserItems/{id}/UserData.
boost::asio::awaitable<transport::http::Response> post_user_data(const api::ApiState& state,
                                                                 transport::http::Request& req);
/// POST and DELETE /UserItems/{id}/Rating and /Users/{user}/Items/{id}/Rating.
boost::asio::awaitable<transport::http::Response> rate(const api::ApiState& state,
                                                       transport::http::Request& req);

}  // namespace keel::server::jellyfin::more
