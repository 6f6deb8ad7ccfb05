/*
 * Gathers what the request handlers share: reading tokens, authorization fields, query and body
 * out of a request, and building the usual answers. Failures come back as values, either a ready
 * response or an ApiError, for the handler to pass on.
 */
#include "keel/server/jellyfin/context.hpp"

#include <memory>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/server/api/router.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin_source/requests.hpp"
#include "keel/server/platform/device.hpp"

namespace keel::server::jellyfin {

namespace http = transport::http;

// The lookup keeps a reference to the request and must not outlive it.
HeaderLookup headers_of(const http::Request& req) {
  return [&req](std::string_view name) { return req.headers.get(name); };
}

std::optional<std::string> request_token(const http::Request& req, bool with_query) {
  return access_token(headers_of(req), with_query ? req.query() : std::nullopt);
}

std::optional<std::string> authorization_param(const http::Request& req, std::string_view name) {
  auto auth = req.headers.get("authorization");
  // The second header is tried just when the first is absent. If the first is there but lacks the
  // field, the second is not consulted.
  if (!auth) auth = req.headers.get("x-emby-authorization");
  if (!auth) return std::nullopt;
  return platform::device::auth_field(*auth, name);
}

tl::expected<QueryMap, http::Response> query_of(const http::Request& req) {
  auto map = QueryMap::parse(req.query());
  if (!map) {
    return tl::make_unexpected(http::Response::with_body(
        400, "text/plain; charset=utf-8", "Failed to deserialize query string: " + map.error()));
  }
  return std::move(*map);
}

core::json::Value body_json(const http::Request& req) {
  auto v = core::json::parse(req.body);
  // A body that does not parse reads as JSON null, so callers cannot tell it from a literal null.
  if (!v) return nullptr;
  return std::move(*v);
}

tl::expected<dto::ItemKey, api::ApiError> item_key(std::string_view id) {
  auto key = dto::parse_id(id);
  if (!key) return tl::make_unexpected(api::ApiError::not_found("no such item"));
  return std::move(*key);
}

http::Response json_answer(const dto::Record& record) {
  return http::Response::json(dto::write_record(record));
}

http::Response no_content_answer() {
  http::Response res;
  res.status = 204;
  return res;
}

tl::expected<http::Response, api::ApiError> redirect(std::string_view location) {
  // Checked before the response is built, so a value unfit for a header becomes an internal error.
  if (!jellyfin_source::header_value_ok(location)) {
    return tl::make_unexpected(
        api::ApiError(api::ErrorCode::Internal, "response could not be built"));
  }
  http::Response res;
  res.status = 302;
  res.headers.set("location", std::string(location));
  return res;
}

std::string display_name(const api::ApiState& state) {
  // The shared pointer keeps this snapshot of the settings alive while the name is copied out.
  std::shared_ptr<const core::Settings> settings;
  if (state.settings) settings = state.settings->get();
  if (settings && settings->network.device_name) return *settings->network.device_name;
  return state.machine_name;
}

std::string server_id_of(const api::ApiState& state) { return dto::server_id(state.server_id); }

}  // namespace keel::server::jellyfin
