#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "keel/transport/http/message.hpp"

/// The pictures of every item (posters, backdrops, logos, person photos) for the three
/// catalogues, and the scrub-bar preview frames of Plex titles. Upstream items never reach
/// these handlers: the upstream passthrough forwards them first.
namespace keel::server::jellyfin {

/// Folder pictures are read whole into memory; a larger file is no picture.
inline constexpr std::uint64_t kFolderImageLimit = 64u << 20;

/// Where a size parameter is brought into, and what it is when none is sent.
struct SizeBounds {
  std::uint32_t smallest;
  std::uint32_t largest;
  std::uint32_t fallback;
};
inline constexpr SizeBounds kPlexWidth{32, 3840, 600};
inline constexpr SizeBounds kPlexHeight{32, 3840, 900};
inline constexpr SizeBounds kThumbWidth{64, 1920, 600};

/// The first of `names` that the query holds as a readable number (any ASCII case), brought
/// into the bounds; the fallback when none is.
std::uint32_t picture_size(const QueryMap& query, std::span<const std::string_view> names,
                           SizeBounds bounds);
/// "maxWidth", "fillWidth", "width" and the same for the height.
std::uint32_t picture_width(const QueryMap& query, SizeBounds bounds);
std::uint32_t picture_height(const QueryMap& query, SizeBounds bounds);

/// Plex's photo transcoder path for a picture; logos stay PNG, unscaled up.
std::string photo_path(std::string_view picture, std::uint32_t width, std::uint32_t height,
                       bool logo);

/// GET, HEAD /Items/{id}/Images/{kind}[/{index}]: folder items from the picture files beside
/// the videos, then TVmaze, then a redirect to the /v1 thumbnail; Plex titles and persons
/// through Plex's photo transcoder. Successful pictures may be kept for a day.
boost::asio::awaitable<transport::http::Response> item_image(const api::ApiState& state,
                                                             transport::http::Request& req);

/// GET /Videos/{id}/Trickplay/{width}/{file}: preview frame n ("n.jpg", every 5 seconds) of a
/// Plex title as JPEG; {width} is ignored.
boost::asio::awaitable<transport::http::Response> trickplay(const api::ApiState& state,
                                                            transport::http::Request& req);

}  // namespace keel::server::jellyfin
