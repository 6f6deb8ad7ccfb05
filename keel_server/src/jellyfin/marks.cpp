/*
 * Handles setting and clearing the played and favourite marks of a title, then answers with the
 * title's user data read back. An id is first resolved by mark_target into a key and a flag
 * telling folder titles from Plex ones. The played mark takes a different path for each kind,
 * while the favourite mark is stored the same way for both. The read-back comes after the write,
 * so that the answer is built from what follows the change.
 */
#include "keel/server/jellyfin/marks.hpp"

#include <vector>

#include "keel/server/api/plex/error.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/marks.hpp"
#include "keel/server/jellyfin/items.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/remote_key.hpp"

namespace keel::server::jellyfin {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;

}  // namespace

http::Response user_data_answer(tl::expected<dto::Record, ApiError> record) {
  if (!record) return std::move(record.error()).into_response();
  return json_answer(*record);
}

// Folder titles, shows and seasons are recognised first and flagged true. Any other id goes
// through item_key, whose own error is passed on.
tl::expected<MarkTarget, ApiError> mark_target(std::string_view id) {
  if (const auto parsed = dto::parse_id(id)) {
    if (const auto* t = parsed->get<dto::ItemKey::FolderTitle>()) return MarkTarget{t->key, true};
    if (const auto* s = parsed->get<dto::ItemKey::FolderShow>()) return MarkTarget{s->key, true};
    if (const auto* s = parsed->get<dto::ItemKey::FolderSeason>()) return MarkTarget{s->key, true};
  }
  auto key = item_key(id);
  if (!key) return tl::unexpected(std::move(key.error()));
  const auto* item = key->get<dto::ItemKey::Item>();
  // item_key can succeed with a key that is not a plain item. Such a key has no user data to mark
  // here, so it answers not found.
  if (item == nullptr) return tl::unexpected(ApiError::not_found("no such item"));
  return MarkTarget{item->key, false};
}

// A folder key is answered without a request to Plex. A Plex key loads the title again through
// plex_item, so the read-back can fail even though the mark went through.
asio::awaitable<tl::expected<dto::Record, ApiError>> target_user_data(const api::ApiState& state,
                                                                      const MarkTarget& target) {
  if (target.folder) co_return folder_user_data(state, target.key);
  auto loading = plex_item(state, target.key);
  auto title = co_await std::move(loading);
  if (!title) co_return tl::unexpected(std::move(title.error()));
  co_return dto::user_data(*title);
}

asio::awaitable<tl::expected<void, ApiError>> set_folder_played(const api::ApiState& state,
                                                                const std::string& key,
                                                                bool played) {
  const auto door = folders::Door::of(state);
  // The records are copied out of the door's pointers into a vector that this coroutine owns, and
  // that vector lives until set_played has been awaited.
  std::vector<core::dto::ItemRecord> titles;
  for (const auto* t : door.titles_of(key)) titles.push_back(*t);
  // No titles under the key means there is nothing to mark, which is reported as not found and not
  // as a success.
  if (titles.empty()) co_return tl::unexpected(ApiError::not_found("no such item"));
  auto marking = folders::set_played(state, titles, played);
  co_return co_await std::move(marking);
}

asio::awaitable<http::Response> played_route(const api::ApiState& state, http::Request& req) {
  // POST sets the mark and any other method clears it, so the routing decides which methods reach
  // this point. An absent id parameter is treated as an empty one.
  const bool played = req.method == http::Method::Post;
  const auto target = mark_target(req.param("id").value_or(""));
  if (!target) co_return ApiError(target.error()).into_response();
  if (target->folder) {
    auto marking = set_folder_played(state, target->key, played);
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::move(marked.error()).into_response();
  } else {
    // The key must parse as a RemoteKey before it is used for the hub. This check comes ahead of
    // the hub check, so a malformed key answers not found even when no hub is linked.
    const auto key = RemoteKey::parse(target->key);
    if (!key) co_return ApiError::not_found("no such item").into_response();
    if (!state.plex) {
      co_return api::plex::plex_error(plex::PlexError::not_linked()).into_response();
    }
    auto marking = state.plex->set_watched(*key, played);
    auto marked = co_await std::move(marking);
    if (!marked) co_return api::plex::plex_error(marked.error()).into_response();
  }
  // Reached by both branches once the write has succeeded; a failed write has already returned its
  // error.
  auto reading = target_user_data(state, *target);
  co_return user_data_answer(co_await std::move(reading));
}

asio::awaitable<http::Response> favorite_route(const api::ApiState& state, http::Request& req) {
  const bool favorite = req.method == http::Method::Post;
  const auto target = mark_target(req.param("id").value_or(""));
  if (!target) co_return ApiError(target.error()).into_response();
  // No hub is needed for this step. For a Plex title the hub comes in at the read-back, so an
  // unlinked hub can turn the answer into an error after this call has run.
  auto storing = folders::set_favorite(state, target->key, favorite);
  co_await std::move(storing);
  auto reading = target_user_data(state, *target);
  co_return user_data_answer(co_await std::move(reading));
}

}  // namespace keel::server::jellyfin
