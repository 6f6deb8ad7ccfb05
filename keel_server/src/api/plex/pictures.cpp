/*
 * Serves library artwork and seek preview frames, both by asking Plex's photo transcoder for a
 * given size. Artwork comes from a path and optional sides in the query; a preview comes from a
 * frame number that is turned into the path of a stored frame, which is fetched unscaled if the
 * scaled request is refused. Both end in the same helper, which sets the caching header and
 * streams the body under a size limit.
 */
#include "keel/server/api/plex/pictures.hpp"

#include <algorithm>
#include <array>

#include "keel/core/num.hpp"
#include "keel/server/api/extract.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/key.hpp"
#include "keel/server/api/plex/relay.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"

namespace keel::server::api::plex {
namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using jellyfin_source::HttpResponse;
using server::plex::PlexError;

constexpr std::array<std::string_view, 3> kImageKeys = {"path", "w", "h"};
constexpr std::uint32_t kMinSide = 32;
constexpr std::uint32_t kMaxSide = 3840;

bool success(unsigned status) { return status >= 200 && status <= 299; }

// Of the upstream answer just the body and a usable length are kept: the client gets status 200,
// the given type and one day of caching (86400 seconds).
http::Response picture(HttpResponse answer, std::string content_type) {
  http::Response res;
  res.status = 200;
  res.headers.set("Content-Type", std::move(content_type));
  res.headers.set("Cache-Control", "max-age=86400");
  RelayLimits limits;
  limits.max_bytes = kPictureLimit;
  auto length = content_length(answer.header("Content-Length"));
  // A declared length above the limit is not passed on. The relay still counts the bytes and ends
  // the body as TooLarge once they exceed kPictureLimit.
  if (length && *length > kPictureLimit) length.reset();
  res.body = http::Body::stream(relay_body(std::move(answer.body), length, limits));
  return res;
}

}  // namespace

// Keeps the path below /library/: ".." could climb out of it, "%" could carry the same in encoded
// form, and a backslash can be taken for a separator. So /library/metadata/1/thumb/2 passes and
// /library/../x does not.
bool is_library_picture(std::string_view path) noexcept {
  return path.starts_with("/library/") && path.find("..") == std::string_view::npos &&
         path.find_first_of("%\\") == std::string_view::npos;
}

// The picture's path travels as a query value, so it is percent-encoded; a raw "&" in it would end
// the `url` value early.
std::string transcode_path(std::string_view path, std::uint32_t width, std::uint32_t height) {
  return "/photo/:/transcode?width=" + std::to_string(width) + "&height=" + std::to_string(height) +
         "&minSize=1&upscale=1&url=" + server::plex::map::percent_encode(path);
}

// Reads "12.jpg" as 12. One leading "+" is accepted, so "+12.jpg" is the same frame, while ".jpg"
// and "-1.jpg" give nullopt.
std::optional<std::uint64_t> preview_number(std::string_view file) noexcept {
  if (!file.ends_with(".jpg")) return std::nullopt;
  std::string_view digits = file.substr(0, file.size() - 4);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto n = core::num::parse_u64(digits);
  if (!n) return std::nullopt;
  return *n;
}

asio::awaitable<http::Response> image(const ApiState& state, http::Request& req) {
  // The fields come back in the order of kImageKeys: 0 is `path`, 1 is `w`, 2 is `h`.
  auto fields = extract::query_fields(req, kImageKeys);
  if (!fields) co_return extract::bad_query(fields.error());
  if (!(*fields)[0]) co_return extract::bad_query("missing field `path`");
  auto w = extract::u32_field("w", (*fields)[1]);
  if (!w) co_return extract::bad_query(w.error());
  auto h = extract::u32_field("h", (*fields)[2]);
  if (!h) co_return extract::bad_query(h.error());
  const std::string& path = *(*fields)[0];
  if (!is_library_picture(path)) {
    co_return ApiError(ErrorCode::BadRequest, "path must be a Plex library image").into_response();
  }
  // A given side is clamped, so w=10 becomes 32 and w=9999 becomes 3840. A missing side takes its
  // default, and the two sides are settled independently.
  const std::uint32_t width = w->has_value() ? std::clamp(**w, kMinSide, kMaxSide) : 300;
  const std::uint32_t height = h->has_value() ? std::clamp(**h, kMinSide, kMaxSide) : 450;
  if (!state.plex) co_return plex_error(PlexError::not_linked()).into_response();
  auto answer = co_await state.plex->fetch("GET", transcode_path(path, width, height));
  if (!answer) co_return plex_error(answer.error()).into_response();
  if (!success(answer->status)) {
    co_return plex_error(PlexError::status_of(answer->status)).into_response();
  }
  std::string type(answer->header("Content-Type").value_or("image/jpeg"));
  co_return picture(std::move(*answer), std::move(type));
}

asio::awaitable<http::Response> preview_image(const ApiState& state, http::Request& req) {
  auto id = valid_key(req.param("id").value_or(""));
  if (!id) co_return std::move(id.error()).into_response();
  const auto n = preview_number(req.param("file").value_or(""));
  if (!n) co_return ApiError::not_found("no such frame").into_response();
  if (!state.plex) co_return plex_error(PlexError::not_linked()).into_response();
  auto& hub = *state.plex;

  // Facts the hub already has spare the metadata call; otherwise they are worked out from the
  // title itself.
  auto facts = hub.facts().preview(id->text());
  if (!facts) {
    auto title = co_await hub.metadata(*id);
    if (!title) co_return plex_error(title.error()).into_response();
    if (!*title) co_return ApiError::not_found("Plex has no such title").into_response();
    facts = server::plex::map::preview(**title);
    if (!facts) co_return ApiError::not_found("no preview thumbnails").into_response();
  }
  // Frames count from 0: with a count of 100 the last one is 99.
  if (*n >= facts->count) co_return ApiError::not_found("no such frame").into_response();

  // n < count, and count comes from a duration in milliseconds: n x 5000 fits.
  const std::string thumb = "/library/parts/" + std::to_string(facts->part_id) + "/indexes/sd/" +
                            std::to_string(*n * 5000);
  auto scaled = co_await hub.fetch("GET", transcode_path(thumb, 320, facts->height));
  if (!scaled) co_return plex_error(scaled.error()).into_response();
  // Just a refused status leads on to the unscaled frame; a failed call has already ended the
  // request above.
  if (success(scaled->status)) co_return picture(std::move(*scaled), "image/jpeg");
  auto plain = co_await hub.fetch("GET", thumb);
  if (!plain) co_return plex_error(plain.error()).into_response();
  if (!success(plain->status)) co_return ApiError::not_found("no such frame").into_response();
  co_return picture(std::move(*plain), "image/jpeg");
}

}  // namespace keel::server::api::plex
