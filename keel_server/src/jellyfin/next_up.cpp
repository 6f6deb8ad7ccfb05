/*
 * Answers the next-up, season and episode requests for shows that live either in local folders or
 * on Plex. The kind of the parsed id picks the branch: a folder show is answered from the folders
 * door, a plain item from Plex listings. Both branches gather a TitleList, which items_json turns
 * into records with the enhancement level read at the start. The three routes only parse their
 * input, start the matching coroutine and hand it to answer, which writes either the record or the
 * error.
 */
#include "keel/server/jellyfin/next_up.hpp"

#include <utility>

#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/lists.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/playlists.hpp"
#include "keel/server/jellyfin/upstream.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;
using Answer = tl::expected<dto::Record, ApiError>;

namespace {

ApiError no_such_item() { return ApiError::not_found("no such item"); }

// Wraps a complete list: the total is the number of records present and the start is 0. The count
// is taken before the records are moved away.
dto::Record result_of(std::vector<dto::Record> records) {
  const auto count = static_cast<std::uint64_t>(records.size());
  return dto::query_result(std::move(records), count, 0);
}

// An absent parameter and one that does not parse both give nullopt, so callers cannot tell them
// apart.
std::optional<dto::ItemKey> key_param(const QueryMap& query, std::string_view name) {
  const auto text = query.param(name);
  if (!text) return std::nullopt;
  return dto::parse_id(*text);
}

// Yields the key only when the id is of kind T. A folder show id asked for as an Item gives
// nullopt, and the branches below are chosen by this.
template <class T>
std::optional<std::string> key_of(const std::optional<dto::ItemKey>& key) {
  if (!key) return std::nullopt;
  if (const auto* k = key->get<T>()) return k->key;
  return std::nullopt;
}

template <class Body>
asio::awaitable<http::Response> answer(Body body) {
  auto answer = co_await std::move(body);
  if (!answer) co_return std::move(answer.error()).into_response();
  co_return json_answer(*answer);
}

}  // namespace

// A folder show is answered from its folder alone. Otherwise the list starts with Plex's on-deck
// episodes, and without a series filter the folder shows and the linked upstream server add
// theirs, in that order.
asio::awaitable<Answer> next_up(const api::ApiState& state, const QueryMap& query) {
  const auto context = co_await enhance_level(state);
  const auto series = key_param(query, "SeriesId");
  if (const auto show = key_of<dto::ItemKey::FolderShow>(series)) {
    const auto door = folders::Door::of(state);
    co_return result_of(items_json(context, door.next_up(*show)));
  }
  // Empty when SeriesId is absent or names neither a folder show nor a plain item. In those cases
  // the request is treated as one for all shows.
  const auto filter = key_of<dto::ItemKey::Item>(series);

  auto deck = co_await on_deck(state);
  if (!deck) co_return tl::unexpected(deck.error());
  // On-deck entries already begun are dropped here, as are entries that are not episodes.
  TitleList titles = episodes_not_started(std::move(deck->titles), filter);
  if (!filter) {
    auto folder = folders::Door::of(state).next_up(std::nullopt);
    std::move(folder.begin(), folder.end(), std::back_inserter(titles));
  }
  std::vector<dto::Record> records = items_json(context, titles);
  if (!filter && state.plex) {
    // These items are converted straight to records, so they are added after items_json has
    // handled the titles. They are not compared with the earlier entries.
    const auto up = co_await upstream::items(*state.plex, context, "/Shows/NextUp", query);
    for (const auto& item : up.items) records.push_back(dto::to_record(item));
  }
  co_return result_of(std::move(records));
}

// Folder seasons keep the order in which the show stores them. Plex seasons are sorted by number
// after loading.
asio::awaitable<Answer> seasons(const api::ApiState& state, std::string id) {
  const auto context = co_await enhance_level(state);
  const auto key = dto::parse_id(id);
  if (const auto show_key = key_of<dto::ItemKey::FolderShow>(key)) {
    const auto door = folders::Door::of(state);
    const auto* show = door.library->shows.show(*show_key);
    if (show == nullptr) co_return tl::unexpected(no_such_item());
    TitleList titles;
    for (const auto& [number, ids] : show->seasons)
      titles.push_back(door.season_meta(*show, number));
    co_return result_of(items_json(context, titles));
  }
  const auto title = key_of<dto::ItemKey::Item>(key);
  if (!title) co_return tl::unexpected(no_such_item());
  auto page = co_await plex_list(state, "/library/metadata/" + *title + "/children");
  if (!page) co_return tl::unexpected(page.error());
  plex::order::by_number(page->titles);
  // The total is the one the listing reported, which can differ from the number of records if Plex
  // sent a partial page.
  co_return dto::query_result(items_json(context, page->titles), page->total, 0);
}

// Gathers the episodes of one season or of a whole show, then cuts the list by StartItemId and
// Limit. The ids must be of the same kind as the show: a SeasonId of the other kind is ignored and
// the whole show is listed.
asio::awaitable<Answer> episodes(const api::ApiState& state, std::string id,
                                 const QueryMap& query) {
  const auto context = co_await enhance_level(state);
  const auto key = dto::parse_id(id);
  const auto season = key_param(query, "SeasonId");
  const auto start = key_param(query, "StartItemId");
  const auto limit = query.number("Limit");
  TitleList titles;
  std::optional<std::string> start_key;
  if (const auto show_key = key_of<dto::ItemKey::FolderShow>(key)) {
    const auto door = folders::Door::of(state);
    const auto* show = door.library->shows.show(*show_key);
    if (show == nullptr) co_return tl::unexpected(no_such_item());
    if (const auto season_key = key_of<dto::ItemKey::FolderSeason>(season)) {
      // The season names its own show, which need not be this one.
      if (const auto found = door.library->shows.season(*season_key)) {
        // If the season is not found, the list stays empty and the answer is an empty result, not
        // an error.
        titles = door.season_episodes(*found->first, found->second);
      }
    } else {
      for (const auto episode_id : folders::Door::regular_then_specials(*show)) {
        // An id the library no longer resolves to a title is skipped, so one gap does not fail the
        // listing.
        if (const auto* t = door.library->title(episode_id)) titles.push_back(door.meta(*t));
      }
    }
    start_key = key_of<dto::ItemKey::FolderTitle>(start);
  } else {
    const auto series = key_of<dto::ItemKey::Item>(key);
    if (!series) co_return tl::unexpected(no_such_item());
    const auto season_key = key_of<dto::ItemKey::Item>(season);
    std::string path = season_key ? "/library/metadata/" + *season_key + "/children"
                                  : "/library/metadata/" + *series + "/allLeaves";
    auto page = co_await plex_list(state, std::move(path));
    if (!page) co_return tl::unexpected(page.error());
    titles = std::move(page->titles);
    // Sorting has to come before from_item, since the start title and the limit are both positions
    // in this order.
    plex::order::by_number(titles);
    start_key = key_of<dto::ItemKey::Item>(start);
  }
  // The total is counted after this cut. With ten episodes, a start at the fourth and a limit of
  // 3, episodes four to six remain and the total is 3.
  from_item(titles, start_key, limit);
  co_return result_of(items_json(context, titles));
}

asio::awaitable<http::Response> next_up_route(const api::ApiState& state, http::Request& req) {
  // The parsed query stays in this frame until the awaited body finishes, because next_up takes it
  // by reference. On failure the error is itself the finished response.
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  auto body = next_up(state, *query);
  co_return co_await answer(std::move(body));
}

asio::awaitable<http::Response> seasons_route(const api::ApiState& state, http::Request& req) {
  auto body = seasons(state, more::path_id(req.params));
  co_return co_await answer(std::move(body));
}

asio::awaitable<http::Response> episodes_route(const api::ApiState& state, http::Request& req) {
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  auto body = episodes(state, more::path_id(req.params), *query);
  co_return co_await answer(std::move(body));
}

}  // namespace keel::server::jellyfin
