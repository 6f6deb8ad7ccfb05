#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/server/api/error.hpp"
#include "keel/server/jellyfin/dto/media_source.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {
struct ApiState;
}

/// The home screen: the user's libraries over the three catalogues, the titles to continue,
/// the newest titles, and the bit-rate test apps run before streaming. Nothing is kept between
/// requests; view preferences, marks and the folder view are read afresh.
namespace keel::server::jellyfin {

/// The latest list's default length and its largest.
inline constexpr std::uint64_t kLatestDefault = 16;
inline constexpr std::uint64_t kLatestMax = 100;

/// The library views: Plex sections, the folder movies and shows views, the upstream views,
/// arranged by the user's view preferences ("includeHidden" "true" keeps hidden ones).
boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> user_views(
    const api::ApiState& state, const QueryMap& query);

/// The titles in progress as item records: Plex's on deck with a position, then the folder
/// titles with one, most recently watched first; then the upstream's answer for
/// `upstream_path`, and all of it by last played date when the upstream added any (or always
/// with `always_by_last_played`). Plex failures as `plex_error`.
boost::asio::awaitable<tl::expected<std::vector<dto::Record>, api::ApiError>> in_progress_items(
    const api::ApiState& state, const dto::ItemContext& context, const QueryMap& query,
    std::string_view upstream_path, bool always_by_last_played);

/// The titles in progress: Plex on deck with a position, folder titles with one, then the
/// upstream's; no paging.
boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> resume(const api::ApiState& state,
                                                                        const QueryMap& query);

/// The newest titles as a bare array, at most "Limit" (16; 1 to 100).
boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> latest(const api::ApiState& state,
                                                                        const QueryMap& query);

/// The routes.
boost::asio::awaitable<transport::http::Response> user_views_route(const api::ApiState& state,
                                                                   transport::http::Request& req);
boost::asio::awaitable<transport::http::Response> resume_route(const api::ApiState& state,
                                                               transport::http::Request& req);
boost::asio::awaitable<transport::http::Response> latest_route(const api::ApiState& state,
                                                               transport::http::Request& req);
/// "size" bytes (1 to 1 GiB) seeded from the clock; 400 otherwise.
boost::asio::awaitable<transport::http::Response> bitrate_test(const api::ApiState& state,
                                                               transport::http::Request& req);

}  // namespace keel::server::jellyfin
