#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/server/api/plex/records.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/enhancer/level.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/transport/http/message.hpp"

/// One Plex or upstream title described for a headset app: its page and its next title.
namespace keel::server::api::plex {

/// The query of GET /v1/plex/items/{id}: only screen=headset exactly means a headset.
struct DetailQuery {
  std::optional<std::string> screen;
};

/// The query read with the rules of every Plex listing: exact names, other keys ignored, a
/// key given twice refused with the HTTP layer's plain-text query refusal (400).
tl::expected<DetailQuery, transport::http::Response> read_detail_query(
    const transport::http::Request& req);

/// The title's page from the title, its children (in the order given), the enhancement level
/// and whether the asking screen is a headset. Asks the planner for movies and episodes only,
/// with a fixed screen and the default enhancement settings. Pure.
PlexItemDetail build_detail(const server::plex::Metadata& title,
                            const std::vector<server::plex::Metadata>& children,
                            const enhancer::EnhanceLevel& level, bool headset);

/// GET /v1/plex/items/{id}: the title's `PlexItemDetail`.
boost::asio::awaitable<transport::http::Response> item_detail(const ApiState& state,
                                                              transport::http::Request& req);
/// GET /v1/plex/items/{id}/next: {"next": the following episode's card or null}.
boost::asio::awaitable<transport::http::Response> next(const ApiState& state,
                                                       transport::http::Request& req);

}  // namespace keel::server::api::plex
