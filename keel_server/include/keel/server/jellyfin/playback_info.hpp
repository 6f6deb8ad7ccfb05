#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/json.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/transport/http/message.hpp"

/// The playback information a Jellyfin client asks before it plays: one media source planned
/// for its screen, and a new play session id.
namespace keel::server::jellyfin {

/// A Plex or upstream title named by a Jellyfin id, with its key.
struct KeyedTitle {
  std::string key;
  plex::Metadata title;
};

/// The Plex or upstream title of an id (with the user's marks); 404 "no such item" for ids of
/// anything else, and the lookup's own errors.
boost::asio::awaitable<tl::expected<KeyedTitle, api::ApiError>> plex_title_of(
    const api::ApiState& state, std::string_view id);

/// A number of the request: the body's member `name` (case as written) when it is a JSON
/// number, else the first query parameter of that name in any case read as a double; none
/// when absent, empty or unreadable.
std::optional<double> number_param(const core::json::Value& body, const QueryMap& query,
                                   std::string_view name);

/// 200 "application/vnd.apple.mpegurl" with the copy-stream playlist of a title of
/// `duration_sec` seconds whose segments carry "audio=" + `audio`; 500 "response could not be
/// built" when the answer cannot be assembled.
tl::expected<transport::http::Response, api::ApiError> copy_stream_playlist(std::uint64_t audio,
                                                                            double duration_sec);

/// GET and POST /Items/{id}/PlaybackInfo. Takes a GPU slot for an enhanced plan and records
/// the plan on the screens table; keeps nothing else.
boost::asio::awaitable<transport::http::Response> playback_info(const api::ApiState& state,
                                                                transport::http::Request& req);

}  // namespace keel::server::jellyfin
