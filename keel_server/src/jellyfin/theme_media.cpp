/*
 * Serves the theme media of an item in two steps: item_theme_media describes it as JSON, and
 * theme_song relays the audio itself from Plex under a theme id. The relay passes the client's
 * range on and hands back Plex's status and length headers, so partial reads work through it.
 */
#include "keel/server/jellyfin/theme_media.hpp"

#include <optional>
#include <string>
#include <utility>

#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/relay.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/card.hpp"

namespace keel::server::jellyfin {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;
using api::plex::plex_error;

asio::awaitable<http::Response> item_theme_media(const api::ApiState& state, http::Request& req) {
  const std::string id(req.param("id").value_or(""));
  if (const auto parsed = dto::parse_id(id)) {
    // Folder ids are answered from an empty title and never reach item_key or Plex, so clients get
    // a normal answer instead of an error.
    if (parsed->get<dto::ItemKey::FolderTitle>() || parsed->get<dto::ItemKey::FolderShow>() ||
        parsed->get<dto::ItemKey::FolderSeason>()) {
      co_return json_answer(dto::theme_media(plex::Metadata{}));
    }
  }
  auto key = item_key(id);
  if (!key) co_return std::move(key.error()).into_response();
  const auto* item = key->get<dto::ItemKey::Item>();
  if (item == nullptr) co_return ApiError::not_found("no such item").into_response();
  auto title = co_await plex_item(state, item->key);
  if (!title) co_return std::move(title.error()).into_response();
  co_return json_answer(dto::theme_media(*title));
}

asio::awaitable<http::Response> theme_song(const api::ApiState& state, http::Request& req) {
  const auto parsed = dto::parse_id(req.param("id").value_or(""));
  // Points into parsed, which must therefore stay alive until the key has been used below. Other
  // kinds of id are answered as not found.
  const auto* theme = parsed ? parsed->get<dto::ItemKey::Theme>() : nullptr;
  if (theme == nullptr) co_return ApiError::not_found("no such song").into_response();
  auto title = co_await plex_item(state, theme->key);
  if (!title) co_return std::move(title.error()).into_response();
  const auto found = plex::map::theme(*title);
  if (!found) co_return ApiError::not_found("the show has no theme song").into_response();
  if (!state.plex) co_return plex_error(plex::PlexError::not_linked()).into_response();

  // A HEAD is sent on as a HEAD, so that Plex does not start sending audio which nobody reads.
  const bool head = req.method == http::Method::Head;
  std::optional<std::string> range;
  if (auto r = req.headers.get("range")) range = std::string(*r);
  auto answer = co_await state.plex->fetch(head ? "HEAD" : "GET", std::string(found->first),
                                           std::move(range));
  if (!answer) co_return plex_error(answer.error()).into_response();
  // A 206 for a partial read is kept as it is; a status outside 200 to 299, such as 416, becomes
  // not found.
  if (answer->status < 200 || answer->status > 299) {
    co_return ApiError::not_found("no such song").into_response();
  }
  http::Response res;
  res.status = answer->status;
  res.headers.set("content-type", "audio/mpeg");
  res.headers.set("accept-ranges", "bytes");
  // Copied only when Plex sent them: a full answer usually has no content-range, and an invented
  // length would mislead the client.
  for (const char* name : {"content-length", "content-range"}) {
    if (auto v = answer->header(name)) res.headers.set(name, std::string(*v));
  }
  if (head) co_return res;  // Plex's HEAD answer has no body to pass on
  const auto length = api::plex::content_length(answer->header("content-length"));
  // The body is relayed as a stream, so the song is not gathered in memory first.
  res.body = http::Body::stream(api::plex::relay_body(std::move(answer->body), length));
  co_return res;
}

}  // namespace keel::server::jellyfin
