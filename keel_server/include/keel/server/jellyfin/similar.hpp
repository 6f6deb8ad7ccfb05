#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/server/api/error.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "keel/server/plex/model/container.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {
struct ApiState;
}

/// Titles like a Plex title: Plex's similar list, else its related hubs. Folder items have
/// none. At most two Plex requests per call.
namespace keel::server::jellyfin::more {

/// "Limit": absent or no number 12, 0 is 1, 50 and more 50.
std::uint64_t similar_limit(const QueryMap& query);

/// The movies, shows and episodes of `titles` other than `own_key`, each once, in order, at
/// most `limit`.
std::vector<plex::Metadata> similar_titles(std::vector<plex::Metadata> titles,
                                           std::string_view own_key, std::uint64_t limit);

/// Every title of every hub, hub after hub.
std::vector<plex::Metadata> hub_titles(plex::Container container);

boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> similar(const api::ApiState& state,
                                                                         std::string id,
                                                                         const QueryMap& query);

/// GET /Items/{id}/Similar.
boost::asio::awaitable<transport::http::Response> similar_route(const api::ApiState& state,
                                                                transport::http::Request& req);

}  // namespace keel::server::jellyfin::more
