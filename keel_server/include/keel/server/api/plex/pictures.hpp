#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// Plex pictures for headset apps, always through this server: library pictures scaled by
/// Plex's photo transcoder, and the preview thumbnails of a title.
namespace keel::server::api::plex {

/// Whether a picture path from a client may be asked of Plex: below "/library/", without
/// "..", "%" or "\".
bool is_library_picture(std::string_view path) noexcept;

/// Plex's photo transcoder path for `path` at width x height.
std::string transcode_path(std::string_view path, std::uint32_t width, std::uint32_t height);

/// The thumbnail number of a preview file name: decimal digits (one leading "+" allowed)
/// followed by ".jpg", fitting 64 bits.
std::optional<std::uint64_t> preview_number(std::string_view file) noexcept;

/// GET /v1/plex/image?path=&w=&h=: the picture from Plex's photo transcoder, w and h brought
/// into 32 to 3840 (300 x 450 when absent), cacheable for a day.
boost::asio::awaitable<transport::http::Response> image(const ApiState& state,
                                                        transport::http::Request& req);

/// GET /v1/plex/items/{id}/preview/{file}: preview thumbnail n (n x 5 seconds), 320 wide,
/// as JPEG, cacheable for a day.
boost::asio::awaitable<transport::http::Response> preview_image(const ApiState& state,
                                                                transport::http::Request& req);

}  // namespace keel::server::api::plex
