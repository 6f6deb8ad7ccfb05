/*
 * Answers the subtitle requests of Jellyfin clients: a whole track as ASS or WebVTT, the script
 * header of a live track, and the live events between two times. The handlers read the track
 * number first, then turn the item id into a title key; where the title's description is needed,
 * resolve_subtitle loads it together with the key. Keys that start with "i_" belong to folder
 * titles and take another loader than Plex titles. Failures travel as ApiError and become a
 * response in the handler. FolderFileTracks lists a library file's subtitle tracks for other code.
 */
#include "keel/server/jellyfin/subtitles.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "keel/core/num.hpp"
#include "keel/server/api/live_ass.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/api/plex/subtitles.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/media_sources.hpp"
#include "keel/server/library_port.hpp"

namespace keel::server::jellyfin {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
namespace hls = api::subtitle_hls;
using api::ApiError;
using api::ErrorCode;
using api::plex::SubtitleFormat;

constexpr std::string_view kAssType = "text/x-ssa; charset=utf-8";
constexpr std::string_view kVttType = "text/vtt; charset=utf-8";

// The number arrives as path text; an absent parameter is parsed as empty text, so it takes the
// same route as any other value and needs no check of its own.
tl::expected<std::uint64_t, ApiError> read_index(const http::Request& req) {
  const auto n = core::num::parse_u64(req.param("index").value_or(""));
  if (!n) return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed subtitle number"));
  return *n;
}

http::Response text_answer(std::string_view type, std::string_view cache, std::string body) {
  auto res = http::Response::with_body(200, std::string(type), std::move(body));
  res.headers.set("Cache-Control", std::string(cache));
  return res;
}

// The whole track of a title key, read with the title's description for folder titles.
asio::awaitable<tl::expected<std::shared_ptr<const std::string>, ApiError>> whole_track(
    const api::ApiState& state, const SubtitleTitle& title, std::uint64_t index,
    SubtitleFormat format) {
  co_return co_await hls::track_text(state, title.key, title.title, index, format);
}

// Tries the live script header first, when live_stream gives the track an ordinal. A track without
// one, or a header that could not be had, falls through to the whole track as ASS, so the header's
// own error never reaches the client.
asio::awaitable<http::Response> live_header(const api::ApiState& state, std::string id,
                                            std::uint64_t index) {
  auto resolved = co_await resolve_subtitle(state, std::move(id));
  if (!resolved) co_return std::move(resolved.error()).into_response();
  if (const auto ordinal = api::live_ass::live_stream(resolved->title, index)) {
    auto searching = api::live_ass::script_header(state, resolved->key, index, *ordinal);
    auto header = co_await std::move(searching);
    if (header) co_return text_answer(kAssType, "no-store", std::move(*header));
  }
  auto reading = whole_track(state, *resolved, index, SubtitleFormat::Ass);
  auto text = co_await std::move(reading);
  if (!text) co_return std::move(text.error()).into_response();
  // The track text is shared and const, so the response gets its own copy; the first star opens
  // the expected, the second the shared pointer.
  co_return text_answer(kAssType, "no-store", std::string(**text));
}

// A decimal number of the query; none when absent or unreadable.
std::optional<double> query_float(const QueryMap& query, std::string_view name) {
  // The parsed value may still be unusable as a time, so live_events tests for NaN and infinity
  // itself.
  const auto v = query.param(name);
  if (!v) return std::nullopt;
  const auto n = core::num::parse_f64(*v);
  return n ? std::optional(*n) : std::nullopt;
}

}  // namespace

// A folder title's key is returned before item_key is asked. Other ids go through item_key, and
// only its Item kind yields a key; the remaining kinds end as not found.
tl::expected<std::string, ApiError> subtitle_title_key(std::string_view id) {
  if (const auto parsed = dto::parse_id(id)) {
    if (const auto* folder = parsed->get<dto::ItemKey::FolderTitle>()) return folder->key;
  }
  auto key = item_key(id);
  if (!key) return tl::unexpected(std::move(key.error()));
  if (const auto* item = key->get<dto::ItemKey::Item>()) return item->key;
  return tl::unexpected(ApiError::not_found("no such item"));
}

asio::awaitable<tl::expected<SubtitleTitle, ApiError>> resolve_subtitle(const api::ApiState& state,
                                                                        std::string id) {
  auto key = subtitle_title_key(id);
  if (!key) co_return tl::unexpected(std::move(key.error()));
  // Worked out before the key is moved into the result, and used twice: to pick the loader and to
  // decide how a 404 is reported.
  const bool folder = key->starts_with("i_");
  auto loading = folder ? hls::title(state, *key) : hls::plex_title(state, *key);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    // A folder key that no longer names a title is an item the app should not know.
    if (folder && loaded.error().status == 404) {
      co_return tl::unexpected(ApiError::not_found("no such item"));
    }
    co_return tl::unexpected(std::move(loaded.error()));
  }
  co_return SubtitleTitle{std::move(*key), std::move(*loaded)};
}

// The file name alone picks the answer: exactly "Live.ass" gives the live header, a name ending in
// .ass or .ssa gives ASS, and everything else, a missing name included, gives WebVTT. So
// "Stream.srt" is answered as WebVTT.
asio::awaitable<http::Response> subtitle_file(const api::ApiState& state, http::Request& req) {
  const auto index = read_index(req);
  if (!index) co_return ApiError(index.error()).into_response();
  std::string id(req.param("id").value_or(""));
  const std::string_view file = req.param("file").value_or("");
  if (file == "Live.ass") co_return co_await live_header(state, std::move(id), *index);

  const bool ass = file.size() > 3 && (file.ends_with(".ass") || file.ends_with(".ssa"));
  const auto format = ass ? SubtitleFormat::Ass : SubtitleFormat::WebVtt;
  auto key = subtitle_title_key(id);
  if (!key) co_return std::move(key.error()).into_response();
  // Starts out as an error because a default-made expected would count as a success holding a null
  // pointer. Both branches below overwrite it.
  tl::expected<std::shared_ptr<const std::string>, ApiError> text =
      tl::unexpected(ApiError(ErrorCode::Internal, "internal error"));
  if (key->starts_with("i_")) {
    // A folder title's own tracks are read with its description; its sidecars the same way.
    auto resolved = co_await resolve_subtitle(state, std::move(id));
    if (!resolved) co_return std::move(resolved.error()).into_response();
    text = co_await whole_track(state, *resolved, *index, format);
  } else {
    text = co_await api::plex::subtitle_text(state, std::move(*key), *index, format);
  }
  if (!text) co_return std::move(text.error()).into_response();
  // A whole track may be kept by the client for an hour, while the live answers are sent with
  // no-store.
  co_return text_answer(ass ? kAssType : kVttType, "max-age=3600", std::string(**text));
}

// Gives the events of one time window. Without "to" the window is ten long: from=30 means 30 to
// 40, and from=-5 is raised to 0 and means 0 to 10.
asio::awaitable<http::Response> live_events(const api::ApiState& state, http::Request& req) {
  const auto index = read_index(req);
  if (!index) co_return ApiError(index.error()).into_response();
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  double from = query_float(*query, "from").value_or(0);
  // NaN is tested first because std::max(NaN, 0.0) compares false and hands back the NaN.
  from = std::isnan(from) ? 0 : std::max(from, 0.0);
  const double to = query_float(*query, "to").value_or(from + 10);
  std::optional<std::uint32_t> wait;
  if (const auto w = query->param("wait")) {
    // A wait that cannot be read is dropped, and the request goes on as if none was given.
    if (const auto n = core::num::parse_u32(*w)) wait = *n;
  }

  auto resolved = co_await resolve_subtitle(state, std::string(req.param("id").value_or("")));
  if (!resolved) co_return std::move(resolved.error()).into_response();
  const auto ordinal = api::live_ass::live_stream(resolved->title, *index);
  if (!ordinal) co_return ApiError::not_found("this track is not sent live").into_response();
  // Infinity passes the clamp above, so both ends are tested here. An empty window such as
  // from=20&to=20 is refused too.
  if (!std::isfinite(from) || !std::isfinite(to) || !(to > from)) {
    co_return ApiError(ErrorCode::BadRequest, "from must come before to").into_response();
  }
  auto asking = api::live_ass::ask_all(
      state, api::live_ass::events_path(resolved->key, *ordinal, from, to, wait));
  const auto bodies = co_await std::move(asking);
  // Without a single body there is nothing to choose from, so pick_events is reached only with at
  // least one.
  if (bodies.empty()) {
    co_return ApiError(ErrorCode::NotReady, "no enhancer is reading this title").into_response();
  }
  co_return text_answer("text/plain; charset=utf-8", "no-store",
                        api::live_ass::pick_events(bodies));
}

// Copies the listing's tracks in their own order into the form the subtitle code takes. With no
// library the list is empty, not an error.
asio::awaitable<std::vector<hls::FileTrack>> FolderFileTracks::list(
    const api::ApiState& state, const core::dto::ItemRecord& item) {
  std::vector<hls::FileTrack> out;
  if (!state.library) co_return out;
  // The folder door's listings are shared when it runs; else this lister keeps its own.
  auto& cache = state.folders ? state.folders->subtitles() : cache_;
  auto listing = folders::subtitle_tracks(state.library->snapshot(), cache, item,
                                          api::plex::ffprobe_path(state));
  const auto tracks = co_await std::move(listing);
  for (const auto& t : *tracks) {
    out.push_back({t.codec, t.language, t.title, t.is_default, t.forced});
  }
  co_return out;
}

}  // namespace keel::server::jellyfin
