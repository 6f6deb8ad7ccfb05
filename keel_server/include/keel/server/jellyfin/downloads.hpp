#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// The download route of the Jellyfin-compatible API.
namespace keel::server::jellyfin::download {

/// GET and HEAD /Items/{id}/Download. A folder title: 302 to its first part's media path. A
/// Plex or upstream title: its first part passed through from its server (ranges, ETag) or,
/// for "container" "mp4" when the file is no usable MP4, an MP4 copy: the finished one with
/// ranges, else the one ffmpeg is writing, sent as it grows. A HEAD starts the repackage that a
/// GET would start, so the GET after it finds it under way.
boost::asio::awaitable<transport::http::Response> item_download(const api::ApiState& state,
                                                                transport::http::Request& req);

/// The Range value to pass on: the client's, unless an If-Range is present that, trimmed of
/// spaces and tabs, is not exactly `etag` byte for byte.
std::optional<std::string> forwarded_range(const transport::http::Headers& headers,
                                           std::string_view etag);

/// Whether a part key may go into a request to its server: "/library/parts/" + digits, or an
/// upstream "jf:/" path, without "." or ".." segments, encoded slashes or stray characters.
bool fetchable_part_key(std::string_view key) noexcept;

}  // namespace keel::server::jellyfin::download
