/*
 * Serves item pictures and trickplay frames, choosing the source by the kind of id. Folder titles,
 * shows and seasons try a picture file beside the video, then TVmaze, then a redirect to a title's
 * thumbnail. People and Plex items are resolved to a Plex picture path, which Plex's photo
 * transcoder scales and which is streamed on to the client. Trickplay requests are checked here
 * and then handed to the Plex preview handler with rewritten parameters.
 */
#include "keel/server/jellyfin/images.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "api/blocking.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/pictures.hpp"
#include "keel/server/api/plex/relay.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/folders/art.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/images.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/tag_lookups.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/tvmaze/cache.hpp"

namespace keel::server::jellyfin {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;
using api::plex::plex_error;
using plex::PlexError;

namespace {

// The order is the preference: the first name that carries a number wins, so
// maxWidth=300&width=800 asks for 300.
constexpr std::array<std::string_view, 3> kWidthNames = {"maxWidth", "fillWidth", "width"};
constexpr std::array<std::string_view, 3> kHeightNames = {"maxHeight", "fillHeight", "height"};

bool success(unsigned status) { return status >= 200 && status <= 299; }

http::Response no_image() { return ApiError::not_found("no such image").into_response(); }

http::Response picture_bytes(std::string_view content_type, std::string bytes) {
  auto res = http::Response::with_body(200, std::string(content_type), std::move(bytes));
  // 86400 seconds let a client keep the picture for a day without asking again.
  res.headers.set("cache-control", "max-age=86400");
  return res;
}

// The folder picture read whole; the open's own refusal, else 404 for a read that fails or a
// file beyond the limit. Blocks.
tl::expected<std::string, ApiError> read_folder_image(const api::ApiState& state,
                                                      const std::string& path) {
  auto opened = folders::open_image(state, path);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  const std::uint64_t length = opened->file->len();
  // Checked before the buffer is allocated, so the limit also bounds the memory one request can
  // take.
  if (length > kFolderImageLimit) return tl::unexpected(ApiError::not_found("no such image"));
  std::string bytes(static_cast<std::size_t>(length), '\0');
  auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
  if (!opened->file->read_exact_at(0, {data, bytes.size()})) {
    return tl::unexpected(ApiError::not_found("no such image"));
  }
  return bytes;
}

// The picture files beside the videos, then the TVmaze picture; none: go on.
asio::awaitable<std::optional<http::Response>> folder_picture(const api::ApiState& state,
                                                              const folders::Door& door,
                                                              const std::string& key,
                                                              const std::string& kind) {
  if (auto local = door.local_image(key, kind)) {
    const std::string path = *local;
    // The file is read on the blocking pool to keep the coroutine's thread free. The closure
    // refers to `state`, which stays valid because this coroutine waits for the result.
    auto reading =
        api::detail::on_blocking_pool([&state, path] { return read_folder_image(state, path); });
    auto read = co_await std::move(reading);
    // A picture file that is listed but cannot be read ends the request with its error; TVmaze is
    // not tried in its place.
    if (!read) co_return std::move(read.error()).into_response();
    co_return picture_bytes(art::image_mime(path), std::move(*read));
  }
  if (!door.tvmaze) co_return std::nullopt;
  const auto url = door.online_image(key, kind);
  if (!url) co_return std::nullopt;
  auto fetching = door.tvmaze->image_file(*url);
  auto bytes = co_await std::move(fetching);
  // A failed TVmaze download counts as no picture, so the caller goes on to its thumbnail
  // redirect.
  if (!bytes) co_return std::nullopt;
  co_return picture_bytes(art::image_mime(*url), std::move(*bytes));
}

tl::expected<http::Response, ApiError> thumb_redirect(std::string_view title_key,
                                                      const QueryMap& query) {
  // The height is left out of the redirect; only the width from the query is passed on, within the
  // bounds of kThumbWidth.
  return redirect("/v1/items/" + std::string(title_key) +
                  "/thumb?w=" + std::to_string(picture_width(query, kThumbWidth)));
}

http::Response answer(tl::expected<http::Response, ApiError> r) {
  if (!r) return std::move(r.error()).into_response();
  return std::move(*r);
}

// The picture as Plex's photo transcoder scales it, streamed through.
asio::awaitable<http::Response> plex_picture(const api::ApiState& state, std::string path,
                                             bool logo, const QueryMap& query) {
  // `query` is a reference into the caller's frame, so callers have to await this coroutine
  // directly, as item_image does.
  if (!state.plex) co_return plex_error(PlexError::not_linked()).into_response();
  const auto target =
      photo_path(path, picture_width(query, kPlexWidth), picture_height(query, kPlexHeight), logo);
  auto fetched = co_await state.plex->fetch("GET", target);
  if (!fetched) co_return plex_error(fetched.error()).into_response();
  // Any status outside 200 to 299 from Plex becomes a plain 404, and its body is not relayed.
  if (!success(fetched->status)) co_return no_image();
  http::Response res;
  res.status = 200;
  // The type follows from what photo_path asked for, PNG for logos and JPEG otherwise; the content
  // type Plex sent is not consulted.
  res.headers.set("content-type", logo ? "image/png" : "image/jpeg");
  res.headers.set("cache-control", "max-age=86400");
  api::plex::RelayLimits limits;
  limits.max_bytes = api::plex::kPictureLimit;
  auto length = api::plex::content_length(fetched->header("content-length"));
  // A declared length above the limit is treated as unknown, which leaves `max_bytes` as the bound
  // given to the relay.
  if (length && *length > api::plex::kPictureLimit) length.reset();
  res.body = http::Body::stream(api::plex::relay_body(std::move(fetched->body), length, limits));
  co_return res;
}

// The Plex path a kind takes of a title's art; none for an unknown kind or a missing path.
std::optional<std::string> art_path(const plex::Art& art, std::string_view kind) {
  if (kind == "Primary" || kind == "Thumb") return art.thumb ? art.thumb : art.parent_thumb;
  if (kind == "Backdrop" || kind == "Art") return art.art ? art.art : art.grandparent_art;
  if (kind == "Logo") return art.logo;
  return std::nullopt;
}

}  // namespace

std::uint32_t picture_size(const QueryMap& query, std::span<const std::string_view> names,
                           SizeBounds bounds) {
  // The clamp works on 64 bits before the value is narrowed, so a huge number ends at the largest
  // size instead of wrapping round. With bounds of 16 to 2000, 5000 gives 2000 and 0 gives 16. The
  // fallback is returned as it is, and `smallest` must not exceed `largest`.
  for (const auto name : names) {
    if (const auto n = query.number(name)) {
      return static_cast<std::uint32_t>(
          std::clamp<std::uint64_t>(*n, bounds.smallest, bounds.largest));
    }
  }
  return bounds.fallback;
}

std::uint32_t picture_width(const QueryMap& query, SizeBounds bounds) {
  return picture_size(query, kWidthNames, bounds);
}

std::uint32_t picture_height(const QueryMap& query, SizeBounds bounds) {
  return picture_size(query, kHeightNames, bounds);
}

std::string photo_path(std::string_view picture, std::uint32_t width, std::uint32_t height,
                       bool logo) {
  // Logos take a path of their own because they need PNG, which keeps transparency where JPEG
  // cannot. The picture path is percent-encoded since it travels as the value of a query
  // parameter.
  if (!logo) return api::plex::transcode_path(picture, width, height);
  return "/photo/:/transcode?width=" + std::to_string(width) + "&height=" + std::to_string(height) +
         "&minSize=0&upscale=0&format=png&url=" + plex::map::percent_encode(picture);
}

// Tries the kinds of id in turn: folder keys, then people, then Plex items. Whatever matches
// answers the request, and an id that does not parse falls through to item_key.
asio::awaitable<http::Response> item_image(const api::ApiState& state, http::Request& req) {
  const std::string id(req.param("id").value_or(""));
  const std::string kind(req.param("kind").value_or(""));
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  const auto parsed = dto::parse_id(id);

  // These pointers aim into `parsed`, and at most one of them is set, since an id holds a single
  // kind.
  const auto* title = parsed ? parsed->get<dto::ItemKey::FolderTitle>() : nullptr;
  const auto* show = parsed ? parsed->get<dto::ItemKey::FolderShow>() : nullptr;
  const auto* season = parsed ? parsed->get<dto::ItemKey::FolderSeason>() : nullptr;
  if (title != nullptr || show != nullptr || season != nullptr) {
    const std::string key = title ? title->key : show ? show->key : season->key;
    const auto door = folders::Door::of(state);
    auto found = co_await folder_picture(state, door, key, kind);
    if (found) co_return std::move(*found);
    // Every kind of a title falls back to its own thumbnail, backdrops and logos included.
    if (title != nullptr) co_return answer(thumb_redirect(key, *query));
    // A show or season has no thumbnail address of its own here, so the first of its titles with a
    // thumbnail lends one, under that title's id.
    for (const auto* t : door.titles_of(key)) {
      if (t->thumb_path) co_return answer(thumb_redirect(t->id.view(), *query));
    }
    co_return no_image();
  }

  if (const auto* person = parsed ? parsed->get<dto::ItemKey::Person>() : nullptr) {
    auto looked_up = co_await more::person(state, plex::person_key(person->tag, person->role));
    if (!looked_up) co_return std::move(looked_up.error()).into_response();
    // People have a portrait only; every other kind of picture is a 404.
    if (kind != "Primary" || !looked_up->thumb) co_return no_image();
    co_return co_await plex_picture(state, *looked_up->thumb, false, *query);
  }

  auto key = item_key(id);
  if (!key) co_return std::move(key.error()).into_response();
  const auto* item = key->get<dto::ItemKey::Item>();
  // Upstream titles are the passthrough's; one that got here is no Plex title.
  if (item == nullptr || item->key.starts_with("jf_")) {
    co_return ApiError::not_found("no such item").into_response();
  }
  std::optional<plex::Art> art;
  // Art already remembered from earlier Plex answers saves a request for the item.
  if (state.plex) art = state.plex->facts().art(item->key);
  // A remembered entry without a logo does not settle a logo request: the item is loaded once more
  // and its art read afresh. For other kinds the remembered entry is enough.
  if (!art || (kind == "Logo" && !art->logo)) {
    auto loaded = co_await plex_item(state, item->key);
    if (!loaded) co_return std::move(loaded.error()).into_response();
    art = plex::Art::of(*loaded);
  }
  // `art` is set on both ways here, either remembered or just loaded.
  const auto path = art_path(*art, kind);
  if (!path) co_return no_image();
  co_return co_await plex_picture(state, *path, kind == "Logo", *query);
}

asio::awaitable<http::Response> trickplay(const api::ApiState& state, http::Request& req) {
  const std::string file(req.param("file").value_or(""));
  // The frame name is checked before the id is looked at, so a malformed name is turned away
  // without further work.
  if (!api::plex::preview_number(file)) {
    co_return ApiError::not_found("no such frame").into_response();
  }
  auto key = item_key(req.param("id").value_or(""));
  if (!key) co_return std::move(key.error()).into_response();
  const auto* item = key->get<dto::ItemKey::Item>();
  if (item == nullptr || item->key.starts_with("jf_")) {
    co_return ApiError::not_found("no such item").into_response();
  }
  // The headset apps' preview route serves the same frames once the id is a rating key.
  req.params = {{"id", item->key}, {"file", file}};
  co_return co_await api::plex::preview_image(state, req);
}

}  // namespace keel::server::jellyfin
