#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "keel/server/jellyfin/query.hpp"
#include "keel/server/plex/map/remembered.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {
struct ApiState;
}

/// The persons, studios and genres of the covered Plex sections as query results, sorted by
/// name and paged by "StartIndex" and "Limit". The folders and the upstream server add none.
/// Every list is read whole (one tag list per section, and per kind for persons) before the
/// page is cut.
namespace keel::server::jellyfin::more {

/// The person kinds "PersonTypes" names (Actor, Director, Writer, in that order, any case);
/// Actor alone when it names none.
std::vector<plex::PersonKind> kinds_of(const QueryMap& query);

/// GET /Genres, /Studios and /Persons.
boost::asio::awaitable<transport::http::Response> genres(const api::ApiState& state,
                                                         transport::http::Request& req);
boost::asio::awaitable<transport::http::Response> studios(const api::ApiState& state,
                                                          transport::http::Request& req);
boost::asio::awaitable<transport::http::Response> persons(const api::ApiState& state,
                                                          transport::http::Request& req);

}  // namespace keel::server::jellyfin::more
