#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/json.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/access_token.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "keel/transport/http/message.hpp"

/// What every Jellyfin handler reads of its request, and the answers they share.
namespace keel::server::jellyfin {

/// Bodies that the Jellyfin handlers read whole are refused (413) beyond this.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

/// The request's headers as `access_token` looks them up. Borrows `req`.
HeaderLookup headers_of(const transport::http::Request& req);

/// The client's access token: headers only, or headers and then the query.
std::optional<std::string> request_token(const transport::http::Request& req, bool with_query);

/// A parameter of the MediaBrowser authorization header ("DeviceId", "Client", ...),
/// percent-decoded; none when the header or the parameter is missing.
std::optional<std::string> authorization_param(const transport::http::Request& req,
                                               std::string_view name);

/// The query as a map; a query that cannot be decoded is refused with 400 in plain text (the
/// error layer makes the JSON body of it).
tl::expected<QueryMap, transport::http::Response> query_of(const transport::http::Request& req);

/// The body read as JSON; anything that is not one JSON value counts as null.
core::json::Value body_json(const transport::http::Request& req);

/// The item key of a path's id; 404 "no such item" for any text that is no id.
tl::expected<dto::ItemKey, api::ApiError> item_key(std::string_view id);

/// 200 with the record's compact text as "application/json".
transport::http::Response json_answer(const dto::Record& record);
/// 204, no body.
transport::http::Response no_content_answer();
/// 302 to `location`; 500 "response could not be built" when it is no valid header value.
tl::expected<transport::http::Response, api::ApiError> redirect(std::string_view location);

/// The server's name: the settings' device name when set, else the machine name.
std::string display_name(const api::ApiState& state);

/// The server's Jellyfin id.
std::string server_id_of(const api::ApiState& state);

}  // namespace keel::server::jellyfin
