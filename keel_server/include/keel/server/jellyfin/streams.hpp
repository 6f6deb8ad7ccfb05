#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// The video of a title for TV apps: the file with byte ranges, the copy stream (HLS of the
/// unchanged picture in 12-second segments made on this PC), the Plex transcoder's direct
/// stream relayed for Plex H.264 titles, and the intro and credits marks.
namespace keel::server::jellyfin {

/// A segment file name: "init.mp4" gives none inside, a decimal number (a "+" and leading
/// zeros allowed, at most 32 bits) before ".m4s" gives that number; anything else is no
/// segment (the outer none).
std::optional<std::optional<std::uint32_t>> segment_name(std::string_view file);

/// A session or file name a client may hand on to Plex: non-empty, not "..", only ASCII
/// letters, digits, "-", "." and "_".
bool plain_name(std::string_view text) noexcept;

/// GET and HEAD /Videos/{id}/{file}.
boost::asio::awaitable<transport::http::Response> video_file(const api::ApiState& state,
                                                             transport::http::Request& req);
/// GET /Videos/{id}/original/start.m3u8.
boost::asio::awaitable<transport::http::Response> copy_playlist_route(
    const api::ApiState& state, transport::http::Request& req);
/// GET /Videos/{id}/original/seg/{file}.
boost::asio::awaitable<transport::http::Response> copy_segment(const api::ApiState& state,
                                                               transport::http::Request& req);
/// GET /Videos/{id}/original/session/{session}/base/{file}.
boost::asio::awaitable<transport::http::Response> transcode_file(const api::ApiState& state,
                                                                 transport::http::Request& req);
/// GET /MediaSegments/{id}.
boost::asio::awaitable<transport::http::Response> media_segments(const api::ApiState& state,
                                                                 transport::http::Request& req);

}  // namespace keel::server::jellyfin
