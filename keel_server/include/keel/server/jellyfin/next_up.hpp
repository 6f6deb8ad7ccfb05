#pragma once

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {
struct ApiState;
}

/// Walking a series: the episodes to watch next, the seasons of a series and the episodes of a
/// series or season, for folder shows and Plex shows alike. Every answer is a query result
/// with "StartIndex" 0; malformed ids in the query count as absent, never as errors.
namespace keel::server::jellyfin {

/// "SeriesId" a folder show: its next episodes only; otherwise Plex's on-deck episodes not
/// started (of that series only when it names one), and without a series the folder shows'
/// and the upstream's next episodes too.
boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> next_up(const api::ApiState& state,
                                                                         const QueryMap& query);

/// The seasons of a folder show or Plex series; 404 "no such item" for other ids.
boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> seasons(const api::ApiState& state,
                                                                         std::string id);

/// The episodes of a series, or of the season "SeasonId" names, from "StartItemId" on and at
/// most "Limit" of them.
boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> episodes(
    const api::ApiState& state, std::string id, const QueryMap& query);

boost::asio::awaitable<transport::http::Response> next_up_route(const api::ApiState& state,
                                                                transport::http::Request& req);
boost::asio::awaitable<transport::http::Response> seasons_route(const api::ApiState& state,
                                                                transport::http::Request& req);
boost::asio::awaitable<transport::http::Response> episodes_route(const api::ApiState& state,
                                                                 transport::http::Request& req);

}  // namespace keel::server::jellyfin
