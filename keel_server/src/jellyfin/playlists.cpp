/*
 * Serves playlists by translating Jellyfin requests into Plex playlist calls. Reads go through
 * plex_list and come back as a page of items; creating and adding turn the given ids into Plex
 * keys and send them as one library URI that names the Plex server. Handlers for a single playlist
 * check its id before they read the query or call Plex. Some smaller helpers turn ids, JSON arrays
 * and title kinds into plain lists and checks.
 */
#include "keel/server/jellyfin/playlists.hpp"

#include <algorithm>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/lists.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"

namespace keel::server::jellyfin::more {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;
using api::plex::plex_error;

namespace {

// Both the largest page a client can get from playlist_items and the size used when it names none.
constexpr std::uint64_t kMaxPage = 500;

// The key of a playlist id: only a Plex or upstream title names a playlist.
tl::expected<std::string, ApiError> playlist_key(const http::Request& req) {
  const auto key = dto::parse_id(path_id(req.params));
  const auto* title = key ? key->get<dto::ItemKey::Item>() : nullptr;
  if (title == nullptr) return tl::unexpected(ApiError::not_found("no such item"));
  return title->key;
}

tl::expected<std::string, ApiError> machine_id(const api::ApiState& state) {
  if (!state.plex) return tl::unexpected(plex_error(plex::PlexError::not_linked()));
  auto id = state.plex->machine_id();
  if (!id) return tl::unexpected(plex_error(id.error()));
  return std::move(*id);
}

http::Response failed(ApiError error) { return std::move(error).into_response(); }

// The start given here is only echoed to the client; the titles must already be the right slice.
http::Response list_answer(const dto::ItemContext& context, const TitlePage& page,
                           std::uint64_t start) {
  return json_answer(dto::query_result(items_json(context, page.titles), page.total, start));
}

}  // namespace

// Gives an empty string when the route has no parameter called "id".
std::string path_id(const std::vector<std::pair<std::string, std::string>>& params) {
  for (const auto& [name, value] : params) {
    if (name == "id") return value;
  }
  return {};
}

// Keys are joined by commas, so 12 and 15 end the URI in "metadata/12,15". The whole text is
// percent-encoded at the end because it travels as the value of a query parameter, where its own
// reserved characters would otherwise be misread.
std::string library_uri(std::string_view machine_id, const std::vector<std::string>& keys) {
  std::string uri =
      "server://" + std::string(machine_id) + "/com.plexapp.plugins.library/library/metadata/";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) uri += ',';
    uri += keys[i];
  }
  return plex::map::percent_encode(uri);
}

// The request asks for no page, so the total is simply the number of titles that came back.
asio::awaitable<tl::expected<TitlePage, ApiError>> playlists(const api::ApiState& state) {
  auto page = co_await plex_list(state, "/playlists?playlistType=video");
  if (!page) co_return page;
  page->total = page->titles.size();
  co_return page;
}

// Ids that do not parse or name something other than a Plex item are dropped without an error. The
// rest keep their order and their duplicates, so the result can be shorter than the input, or
// empty.
std::vector<std::string> title_keys(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    const auto key = dto::parse_id(id);
    if (const auto* title = key ? key->get<dto::ItemKey::Item>() : nullptr) {
      out.push_back(title->key);
    }
  }
  return out;
}

// Anything but an array gives an empty list, and elements that are not strings are skipped.
std::vector<std::string> json_texts(const core::json::Value& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// Two tests in a row: the title must be a movie, show or episode, and then be among the wanted
// kinds if there are some. Asking for "season" therefore finds nothing, because seasons already
// fail the first test.
bool keep_search_kinds(const plex::Metadata& title, const std::vector<std::string>& wanted) {
  if (title.type != "movie" && title.type != "show" && title.type != "episode") return false;
  return wanted.empty() || std::find(wanted.begin(), wanted.end(), title.type) != wanted.end();
}

asio::awaitable<http::Response> list_playlists(const api::ApiState& state, http::Request&) {
  const auto context = co_await enhance_level(state);
  auto page = co_await playlists(state);
  if (!page) co_return failed(page.error());
  co_return list_answer(context, *page, 0);
}

// Name and ids are each looked for in the body first and then in the query, independently of each
// other, so a client may send one in each place.
asio::awaitable<http::Response> create_playlist(const api::ApiState& state, http::Request& req) {
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  const core::json::Value body = body_json(req);

  std::string title = "Playlist";
  const core::json::Value* name =
      body.is_object() ? core::json::lenient::member(body, "Name") : nullptr;
  // Any string in the body wins, even an empty one. "Playlist" remains only if neither place gives
  // a name.
  if (name != nullptr && name->is_string()) {
    title = name->get<std::string>();
  } else if (const auto named = query->param("name")) {
    title = std::string(*named);
  }

  std::vector<std::string> ids;
  if (const core::json::Value* listed =
          body.is_object() ? core::json::lenient::member(body, "Ids") : nullptr) {
    ids = json_texts(*listed);
  }
  // The query is read only when the body held no strings at all. Body ids that title_keys later
  // drops do not bring the query back in.
  if (ids.empty()) ids = query->list("Ids");
  const auto keys = title_keys(ids);

  const auto machine = machine_id(state);
  if (!machine) co_return failed(machine.error());
  auto made = co_await state.plex->get(
      "POST", "/playlists?type=video&smart=0&title=" + plex::map::percent_encode(title) +
                  "&uri=" + library_uri(*machine, keys));
  if (!made) co_return failed(plex_error(made.error()));
  // An answer without a playlist counts as a failure, since there would be no id to return and
  // front() needs at least one element.
  if (made->metadata.empty()) {
    co_return failed(ApiError(api::ErrorCode::Internal, "Plex made no playlist"));
  }
  const plex::Metadata& playlist = made->metadata.front();
  state.plex->facts().remember_tags(playlist);
  dto::Record answer = dto::Record::object();
  answer["Id"] = dto::item_id(playlist.rating_key);
  co_return json_answer(answer);
}

// Plex does the paging here: start and size go into its request, and start is repeated in the
// answer.
asio::awaitable<http::Response> playlist_items(const api::ApiState& state, http::Request& req) {
  const auto key = playlist_key(req);
  if (!key) co_return failed(key.error());
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  const auto context = co_await enhance_level(state);
  const std::uint64_t start = query->number("StartIndex").value_or(0);
  // Limit 0 asks for 1 title, Limit 2000 for 500, and a missing Limit also for 500.
  const std::uint64_t size =
      std::clamp<std::uint64_t>(query->number("Limit").value_or(kMaxPage), 1, kMaxPage);
  auto page = co_await plex_list(
      state, "/playlists/" + *key + "/items?X-Plex-Container-Start=" + std::to_string(start) +
                 "&X-Plex-Container-Size=" + std::to_string(size));
  if (!page) co_return failed(page.error());
  co_return list_answer(context, *page, start);
}

asio::awaitable<http::Response> add_playlist_items(const api::ApiState& state, http::Request& req) {
  const auto key = playlist_key(req);
  if (!key) co_return failed(key.error());
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  const auto keys = title_keys(query->list("ids"));
  // With no usable key there is nothing to add, so the request succeeds without a call to Plex.
  if (keys.empty()) co_return no_content_answer();
  const auto machine = machine_id(state);
  if (!machine) co_return failed(machine.error());
  auto sent = co_await state.plex->command(
      "PUT", "/playlists/" + *key + "/items?uri=" + library_uri(*machine, keys));
  if (!sent) co_return failed(plex_error(sent.error()));
  co_return no_content_answer();
}

// The entry ids are placed in the Plex path as they are and are not parsed like title ids.
asio::awaitable<http::Response> remove_playlist_items(const api::ApiState& state,
                                                      http::Request& req) {
  const auto key = playlist_key(req);
  if (!key) co_return failed(key.error());
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  // One after another: a failure stops the rest, the ones before it stay removed.
  for (const auto& entry : query->list("entryIds")) {
    // Entries that are empty or not all digits are skipped, which keeps slashes and other path
    // characters out of the URL below.
    if (entry.empty() || !core::ascii::all_digits(entry)) continue;
    // Checked inside the loop, so a request with nothing to remove is answered as done even when
    // Plex is not linked.
    if (!state.plex) co_return failed(plex_error(plex::PlexError::not_linked()));
    auto sent = co_await state.plex->command("DELETE", "/playlists/" + *key + "/items/" + entry);
    if (!sent) co_return failed(plex_error(sent.error()));
  }
  co_return no_content_answer();
}

}  // namespace keel::server::jellyfin::more
