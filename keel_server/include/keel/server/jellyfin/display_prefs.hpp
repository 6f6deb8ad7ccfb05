#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "keel/core/json.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "keel/transport/http/message.hpp"

/// Per-screen display settings that apps keep on the server, shared by every user of the API
/// and kept per preferences id and client name in the view preferences.
namespace keel::server::jellyfin {

/// The "client" parameter (any ASCII case); "emby" when it is missing or empty.
std::string client_of(const QueryMap& query);

/// The record GET answers: the fixed defaults with the stored object's members (not null)
/// laid over them; "Id" is always the path's id.
dto::Record display_answer(std::string_view id, std::string_view client,
                           const std::optional<core::json::Value>& stored);

/// GET /DisplayPreferences/{id}.
boost::asio::awaitable<transport::http::Response> get_display_preferences(
    const api::ApiState& state, transport::http::Request& req);
/// POST /DisplayPreferences/{id}: a JSON object body is stored; 204 whenever the body was read.
boost::asio::awaitable<transport::http::Response> post_display_preferences(
    const api::ApiState& state, transport::http::Request& req);

}  // namespace keel::server::jellyfin
