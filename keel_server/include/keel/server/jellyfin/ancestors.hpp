#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/server/api/error.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {
struct ApiState;
}

/// Where a title lies: its season, series and library, nearest first, the library's view last.
namespace keel::server::jellyfin::more {

/// The keys of a Plex title's parents: a season's series; an episode's season then series
/// (each when present); nothing for other types.
std::vector<std::string> parent_keys(const plex::Metadata& title);

/// The ancestors of the item `id` names as a JSON array; 404 "no such item" for ids that name
/// no title, Plex failures as `plex_error` (no partial list).
boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> ancestors(
    const api::ApiState& state, std::string id);

/// GET /Items/{id}/Ancestors.
boost::asio::awaitable<transport::http::Response> ancestors_route(const api::ApiState& state,
                                                                  transport::http::Request& req);

}  // namespace keel::server::jellyfin::more
