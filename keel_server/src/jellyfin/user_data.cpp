/*
 * Reads and changes an item's favorite mark, rating and played state for Jellyfin apps. Each route
 * turns the path id into a mark target; the writing routes then branch on it: folder titles are
 * changed through the `folders` functions and `set_folder_played`, while other keys have their
 * rating and played state sent to the Plex hub. A successful route ends by reading
 * `target_user_data` again, so the answer shows the state after the writes instead of echoing the
 * request.
 */
#include "keel/server/jellyfin/user_data.hpp"

#include <algorithm>

#include "keel/core/ascii.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/folders/marks.hpp"
#include "keel/server/jellyfin/marks.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/remote_key.hpp"

namespace keel::server::jellyfin::more {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;

// A missing, null or wrongly typed field gives nullopt, which callers take as "leave this alone";
// an explicit false stays distinct from it. The string "true" is not a boolean here.
std::optional<bool> body_bool(const core::json::Value& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The hub of a Plex or upstream key; the error the app should see otherwise.
tl::expected<RemoteKey, ApiError> remote_of(const api::ApiState& state, const MarkTarget& target) {
  // The link is tested before the key, so without a Plex hub even a malformed key is reported as
  // not linked.
  if (!state.plex) return tl::unexpected(api::plex::plex_error(plex::PlexError::not_linked()));
  const auto key = RemoteKey::parse(target.key);
  if (!key) return tl::unexpected(ApiError::not_found("no such item"));
  return *key;
}

asio::awaitable<tl::expected<void, ApiError>> plex_rate(const api::ApiState& state,
                                                        const MarkTarget& target,
                                                        std::optional<double> likes) {
  auto key = remote_of(state, target);
  if (!key) co_return tl::unexpected(std::move(key.error()));
  auto rating = state.plex->rate(*key, likes);
  auto rated = co_await std::move(rating);
  if (!rated) co_return tl::unexpected(api::plex::plex_error(rated.error()));
  co_return tl::expected<void, ApiError>{};
}

}  // namespace

// The outer optional says whether the body rates at all, the inner one whether a rating remains. A
// numeric "Rating" wins over "Likes": 12 becomes 10, and 0 with "Likes" true still gives the empty
// inner value. A "Rating" of another type falls through to "Likes", where false becomes 2.
std::optional<std::optional<double>> body_likes(const core::json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  if (const auto it = body.find("Rating"); it != body.end() && it->is_number()) {
    const double r = it->get<double>();
    if (r > 0) return std::optional<double>(std::min(r, 10.0));
    return std::optional<double>{};
  }
  if (const auto likes = body_bool(body, "Likes")) return std::optional<double>(*likes ? 10 : 2);
  return std::nullopt;
}

asio::awaitable<http::Response> get_user_data(const api::ApiState& state, http::Request& req) {
  const auto target = mark_target(req.param("id").value_or(""));
  if (!target) co_return ApiError(target.error()).into_response();
  auto reading = target_user_data(state, *target);
  co_return user_data_answer(co_await std::move(reading));
}

asio::awaitable<http::Response> post_user_data(const api::ApiState& state, http::Request& req) {
  const core::json::Value body = body_json(req);
  const auto target = mark_target(req.param("id").value_or(""));
  if (!target) co_return ApiError(target.error()).into_response();
  const auto favorite = body_bool(body, "IsFavorite");
  const auto likes = body_likes(body);
  const auto played = body_bool(body, "Played");
  // The writes run one after another with no rollback: when `set_folder_played` fails, the rating
  // call has already run and the favorite is not touched.
  if (target->folder) {
    if (likes) co_await folders::set_likes(state, target->key, *likes);
    if (played) {
      auto marking = set_folder_played(state, target->key, *played);
      auto marked = co_await std::move(marking);
      if (!marked) co_return std::move(marked.error()).into_response();
    }
    if (favorite) co_await folders::set_favorite(state, target->key, *favorite);
  } else {
    // A favorite goes through the same `folders` call as for a folder title, and before the Plex
    // calls, so it is attempted even when Plex turns out not to be linked.
    if (favorite) co_await folders::set_favorite(state, target->key, *favorite);
    if (likes) {
      auto rating = plex_rate(state, *target, *likes);
      auto rated = co_await std::move(rating);
      if (!rated) co_return std::move(rated.error()).into_response();
    }
    if (played) {
      auto key = remote_of(state, *target);
      if (!key) co_return std::move(key.error()).into_response();
      auto marking = state.plex->set_watched(*key, *played);
      auto marked = co_await std::move(marking);
      if (!marked) co_return api::plex::plex_error(marked.error()).into_response();
    }
  }
  auto reading = target_user_data(state, *target);
  co_return user_data_answer(co_await std::move(reading));
}

// DELETE leaves `likes` empty, which is how a rating is taken away; other methods must bring a
// "likes" parameter.
asio::awaitable<http::Response> rate(const api::ApiState& state, http::Request& req) {
  std::optional<double> likes;
  if (req.method != http::Method::Delete) {
    auto query = query_of(req);
    if (!query) co_return std::move(query.error());
    std::optional<std::string_view> given;
    for (const auto& [name, value] : query->pairs()) {
      if (core::ascii::iequals(name, "likes")) {
        given = value;
        break;
      }
    }
    // Checked before the id is parsed, so a request with both faults gets the bad request answer.
    // "likes=" with no value counts as missing.
    if (!given || given->empty()) {
      co_return ApiError(api::ErrorCode::BadRequest, "likes is required").into_response();
    }
    // Anything but "true" in some casing is a dislike: "TRUE" gives 10, while "false" and "1" both
    // give 2.
    likes = core::ascii::iequals(*given, "true") ? 10.0 : 2.0;
  }
  const auto target = mark_target(req.param("id").value_or(""));
  if (!target) co_return ApiError(target.error()).into_response();
  if (target->folder) {
    co_await folders::set_likes(state, target->key, likes);
  } else {
    auto rating = plex_rate(state, *target, likes);
    auto rated = co_await std::move(rating);
    if (!rated) co_return std::move(rated.error()).into_response();
  }
  auto reading = target_user_data(state, *target);
  co_return user_data_answer(co_await std::move(reading));
}

}  // namespace keel::server::jellyfin::more
