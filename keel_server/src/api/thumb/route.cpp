/*
 * Answers thumbnail requests with a JPEG scaled to the requested width. The query is parsed first,
 * then the item and its thumbnail entry are looked up in a library snapshot, and a matching entity
 * tag ends the request before any file is opened. Otherwise the file is opened on the blocking
 * pool and compared with the snapshot. Large files are sent as they are, while smaller ones come
 * from the shared cache or are scaled on the pool and then cached.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "api/blocking.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/library/job_control.hpp"
#include "keel/core/num.hpp"
#include "keel/server/api/conditional.hpp"
#include "keel/server/api/fence.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/outside_folders.hpp"
#include "keel/server/api/router.hpp"
#include "keel/server/api/safe_open.hpp"
#include "keel/server/api/thumb.hpp"
#include "keel/server/library_port.hpp"

namespace keel::server::api::thumb {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = transport::http;

constexpr std::string_view kContentType = "image/jpeg";
constexpr std::string_view kCacheControl = "max-age=3600";

// Folds both outcomes into one response, so handlers can return the result of the media helpers
// directly.
http::Response answer(tl::expected<http::Response, ApiError> res) {
  if (!res) return std::move(res.error()).into_response();
  return std::move(*res);
}

struct Opened {
  core::RangeSourcePtr source;
  fs::path path;
};

// Runs on the blocking pool. Both the metadata size and the length of the open file must equal the
// size in the snapshot, because the entity tag comes from that snapshot and would otherwise label
// different bytes.
tl::expected<Opened, ApiError> open_blocking(const media::FileEnv& env,
                                             const core::library::ThumbEntry& thumb) {
  auto opened = safe_open::open_authorized_with(false, false, *env.policy, *env.fs, thumb.path);
  if (!opened) return tl::unexpected(safe_open::to_api_error(opened.error()));
  if (opened->metadata.size != thumb.size || opened->file->len() != thumb.size) {
    return tl::unexpected(
        ApiError(ErrorCode::NotReady, "the file changed on disk; the library is being refreshed"));
  }
  return Opened{std::move(opened->file), std::move(opened->path)};
}

// The picture to keep: the scaled one, else the file as it is.
tl::expected<SharedBytes, ApiError> picture_blocking(const core::RangeSource& source,
                                                     std::uint32_t width) {
  // Reads the whole file into memory; thumbnail() calls this only for sources within
  // kScalingLimit, which bounds the allocation.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.len()), 0);
  if (!source.read_exact_at(0, bytes)) {
    return tl::unexpected(ApiError(ErrorCode::NotReady, "the thumbnail changed on disk"));
  }
  if (auto scaled = scale_down(bytes, width)) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(*scaled));
  }
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

// Accepts form-style pairs and ignores unknown names: "x=1&w=300" gives 300. No query, or one
// without w, leaves the width unset for clamp_width to fill in.
tl::expected<ThumbQuery, std::string> ThumbQuery::parse(std::optional<std::string_view> query) {
  ThumbQuery out;
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Empty pairs, as in "w=300&&", are passed over.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Plus signs become spaces before percent-decoding. In the other order an encoded plus, "%2B",
    // would be decoded and then turned into a space as well.
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    const auto k = percent_decode(key);
    const auto v = percent_decode(value);
    // This comes before the name check, so broken encoding in an unrelated parameter also rejects
    // the query.
    if (!k || !v) return tl::unexpected(std::string("invalid percent-encoding"));
    if (*k != "w") continue;
    if (out.w) return tl::unexpected(std::string("duplicate field `w`"));
    const auto w = core::num::parse_u32(*v);
    if (!w) return tl::unexpected("w: " + std::string(core::num::text(w.error())));
    out.w = *w;
  }
  return out;
}

// A missing width takes the default, and any other is pulled into the allowed range instead of
// being refused.
std::uint32_t clamp_width(std::optional<std::uint32_t> w) noexcept {
  return std::clamp(w.value_or(kDefaultWidth), kSmallestWidth, kLargestWidth);
}

// Removes the closing quote, adds the width and closes the quote again: "abc" at width 320 becomes
// "abc-w320", quotes included. Each width thus has its own tag.
std::string width_etag(std::string_view stored, std::uint32_t width) {
  while (!stored.empty() && stored.back() == '"') stored.remove_suffix(1);
  return std::string(stored) + "-w" + std::to_string(width) + "\"";
}

asio::awaitable<http::Response> thumbnail(const ApiState& state, std::shared_ptr<ThumbCache> cache,
                                          std::string_view item_id, ThumbQuery query,
                                          http::Method method, const http::Headers& headers) {
  const auto id = core::dto::ItemId::parse(item_id);
  if (!id) co_return ApiError(ErrorCode::BadRequest, "malformed item id").into_response();
  if (!state.library) co_return ApiError(ErrorCode::Internal, "internal error").into_response();
  const auto snapshot = state.library->snapshot();
  const auto* item = snapshot->item(*id);
  if (item == nullptr) co_return ApiError::not_found("no such item").into_response();
  if (!item->parts.empty()) {
    // Only the first part of the item is checked against the folders. The check comes before the
    // thumbnail lookup, so a refused item shows nothing about whether it has a picture.
    if (auto refused = outside_folders(state, *snapshot, item->parts.front().id)) {
      co_return std::move(*refused).into_response();
    }
  }
  const auto* thumb = snapshot->thumb(*id);
  if (thumb == nullptr) {
    if (!item->parts.empty() && state.jobs) {
      // The answer is still a 404, but the thumbnail job of the first part is given priority 0 so
      // that a later request may find the picture.
      state.jobs->reprioritize(
          core::library::JobKey{item->parts.front().id, core::library::JobKind::Thumb}, 0);
    }
    co_return ApiError::not_found("no thumbnail yet").into_response();
  }

  const std::uint32_t width = clamp_width(query.w);
  // Built from the clamped width, so two requests clamped to the same limit share one tag and one
  // cache entry.
  const std::string etag = width_etag(thumb->etag, width);
  const media::FileAnswer fa{etag, kContentType, kCacheControl};
  // Decided from the snapshot alone: the file is not touched.
  if (conditional::if_none_match_hits(headers, etag)) co_return answer(media::not_modified(fa));

  auto env = media::FileEnv::of(state);
  if (!env) co_return ApiError(ErrorCode::Internal, "internal error").into_response();
  const core::library::ThumbEntry entry = *thumb;
  // Captures locals by reference; they stay in this coroutine's frame while it waits for the pool.
  const auto open = [&] { return open_blocking(*env, entry); };
  auto opened = co_await detail::on_blocking_pool(open);
  if (!opened) co_return std::move(opened.error()).into_response();
  auto fenced = std::make_shared<fence::FencedSource>(std::move(opened->source), env->fs,
                                                      env->plans, opened->path, false, 0);

  // Above the limit the file goes out at its original size, without scaling and without entering
  // the cache.
  if (fenced->len() > kScalingLimit) {
    co_return answer(media::file_response(std::move(fenced), fa, method, headers));
  }
  // The stored tag is part of the key, so a thumbnail with a new tag misses the cache and the old
  // entry ages out.
  const ThumbKey key{entry.etag, width};
  // The lookup comes after the file was opened and checked, so a cached picture is served only
  // while the file still matches the snapshot.
  SharedBytes picture = cache->get(key);
  if (!picture) {
    const auto make = [&] { return picture_blocking(*fenced, width); };
    // No lock is held while scaling. Two requests for the same missing key may both do the work;
    // the cache keeps the first result, and each request sends its own.
    auto made = co_await detail::on_blocking_pool(make);
    if (!made) co_return std::move(made.error()).into_response();
    picture = std::move(*made);
    cache->put(key, picture);
  }
  co_return answer(media::file_response(std::make_shared<MemorySource>(std::move(picture)), fa,
                                        method, headers));
}

asio::awaitable<http::Response> get_thumbnail(const ApiState& state,
                                              std::shared_ptr<ThumbCache> cache,
                                              http::Request& req) {
  // A bad query is answered with a plain-text 400 here, before the item id is looked at.
  auto query = ThumbQuery::parse(req.query());
  if (!query) {
    co_return http::Response::with_body(400, "text/plain; charset=utf-8",
                                        "Failed to deserialize query string: " + query.error());
  }
  co_return co_await thumbnail(state, std::move(cache), req.param("item_id").value_or(""), *query,
                               req.method, req.headers);
}

}  // namespace keel::server::api::thumb
