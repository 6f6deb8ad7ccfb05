#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/enhancer/level.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {
struct ApiState;
}

/// One item by its id, whatever it names: a Plex or upstream title, a Plex section, a folder
/// library, title, show or season, a person, a genre or a studio. Titles, shows and seasons
/// come in the detail form, with media sources and streams. The user segment is never read.
namespace keel::server::jellyfin {

/// Whether the enhancer offers enhanced TV streams at `level` (then Plex titles get their
/// text subtitles extracted ahead).
bool offers_tv_streams(const std::optional<enhancer::EnhanceLevel>& level) noexcept;

/// The record of the item `id` names; 404 "no such item", "no such library", "no such
/// genre", "no such person" or "no such studio", and Plex failures as `plex_error`.
boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> item_detail(
    const api::ApiState& state, std::string id);

/// GET /Items/{id} and /Users/{user}/Items/{id}.
boost::asio::awaitable<transport::http::Response> item_detail_route(const api::ApiState& state,
                                                                    transport::http::Request& req);

}  // namespace keel::server::jellyfin
