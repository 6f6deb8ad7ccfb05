#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/transport/http/message.hpp"

/// The played and favourite marks TV apps set, stored where the title lives, and the user-data
/// record answered after each change.
namespace keel::server::jellyfin {

/// What a marks route's id names: a folder item ("i_", "fs_" or "fn_" key) or a Plex or
/// upstream title key.
struct MarkTarget {
  std::string key;
  bool folder = false;
};

/// The target of an id; 404 "no such item" for every other kind of id.
tl::expected<MarkTarget, api::ApiError> mark_target(std::string_view id);

/// The target's user-data record: a folder item's from the library, a Plex or upstream title's
/// from the title loaded again (with the user's marks).
boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> target_user_data(
    const api::ApiState& state, const MarkTarget& target);

/// 200 with the record, or the error's answer.
transport::http::Response user_data_answer(tl::expected<dto::Record, api::ApiError> record);

/// Marks every title below a folder item played or unplayed; 404 "no such item" when the key
/// names nothing.
boost::asio::awaitable<tl::expected<void, api::ApiError>> set_folder_played(
    const api::ApiState& state, const std::string& key, bool played);

/// POST and DELETE /UserPlayedItems/{id} and /Users/{user}/PlayedItems/{id}.
boost::asio::awaitable<transport::http::Response> played_route(const api::ApiState& state,
                                                               transport::http::Request& req);
/// POST and DELETE /UserFavoriteItems/{id} and /Users/{user}/FavoriteItems/{id}.
boost::asio::awaitable<transport::http::Response> favorite_route(const api::ApiState& state,
                                                                 transport::http::Request& req);

}  // namespace keel::server::jellyfin
