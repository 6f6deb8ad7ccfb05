#pragma once

#include <boost/asio/awaitable.hpp>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// Theme music of titles: only Plex titles have it (their own theme, else the parent's, else
/// the grandparent's), relayed from Plex with byte ranges. Keeps no state.
namespace keel::server::jellyfin {

/// GET /Items/{id}/ThemeMedia: the theme media record; folder items have no theme songs and
/// Plex is not asked for them.
boost::asio::awaitable<transport::http::Response> item_theme_media(const api::ApiState& state,
                                                                   transport::http::Request& req);

/// GET, HEAD /Audio/{id}/stream and /Audio/{id}/universal for a theme id: the theme song as
/// "audio/mpeg", the request's method and Range passed to Plex and Plex's status kept (206
/// stays 206). The body is streamed through, never held whole.
boost::asio::awaitable<transport::http::Response> theme_song(const api::ApiState& state,
                                                             transport::http::Request& req);

}  // namespace keel::server::jellyfin
