/*
 * Serves a title's text subtitles as HLS: one playlist per track and one WebVTT file per segment.
 * Both handlers load the title and refuse a track it does not offer before taking one of two
 * roads. An embedded track without the processor switch in its query is fetched from the worker,
 * which counts tracks by ordinal, so its playlist is rewritten to the index used here. Otherwise
 * the playlist is computed from the duration, and each segment is cut from the track's whole text.
 * The query must travel from playlist to segments, as it picks the road.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>

#include "keel/core/dto/ids.hpp"
#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/core/sync/async_mutex.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/plex/subtitles.hpp"
#include "keel/server/api/processor.hpp"
#include "keel/server/api/subtitle_hls.hpp"
#include "keel/server/api/subtitles.hpp"
#include "keel/server/enhancer/replies.hpp"
#include "keel/server/enhancer/request_helpers.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/platform/cpu_stream.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/video.hpp"

namespace keel::server::api::subtitle_hls {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
namespace map = server::plex::map;
using server::plex::Metadata;
using TextResult = tl::expected<std::shared_ptr<const std::string>, ApiError>;

constexpr std::chrono::seconds kWorkerPlaylistLimit{10};
constexpr std::chrono::seconds kWorkerSegmentLimit{25};

ApiError no_track() { return ApiError::not_found("no such subtitle track"); }

// The number before `suffix`, which `text` must end with.
template <class T>
std::optional<T> number_before(std::string_view text, std::string_view suffix) {
  // For example, "3.m3u8" with the suffix ".m3u8" yields 3, while "3.vtt" or an empty text yields
  // nothing.
  if (!text.ends_with(suffix)) return std::nullopt;
  text.remove_suffix(suffix.size());
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    const auto n = core::num::parse_u32(text);
    return n ? std::optional<T>(*n) : std::nullopt;
  } else {
    const auto n = core::num::parse_u64(text);
    return n ? std::optional<T>(*n) : std::nullopt;
  }
}

// Matches on the track's own index, not its position in the list, so gaps in the numbering do no
// harm. The handlers use it only as a gate and read the source separately.
std::optional<map::SubtitleTrack> find_track(const Metadata& title, std::uint32_t index) {
  for (auto& t : offered_tracks(title, true)) {
    if (t.index == index) return std::move(t);
  }
  return std::nullopt;
}

// Folds a failed conversion into a response too, so callers can return the result as it is.
http::Response worker_reply(enhancer::WorkerAnswer answer, std::string_view type) {
  auto res = enhanced::into_api_response(std::move(answer), http::Method::Get, type);
  if (!res) return std::move(res.error()).into_response();
  return std::move(*res);
}

// The title key of an item text, as the subtitle texts are kept under.
std::string title_key(std::string_view item) {
  if (auto key = rating_key(item)) return std::move(*key);
  return std::string(enhanced::split_slot(item).first);
}

// A library title's own track, read from its file with ffmpeg.
asio::awaitable<TextResult> file_track_text(const ApiState& state, const std::string& id,
                                            std::size_t ordinal, std::uint64_t index,
                                            plex::SubtitleFormat format) {
  const auto snapshot = state.library ? state.library->snapshot() : nullptr;
  const auto parsed = core::dto::ItemId::parse(id);
  const auto* item = snapshot && parsed ? snapshot->item(*parsed) : nullptr;
  if (item == nullptr || item->parts.empty()) {
    co_return tl::unexpected(ApiError::not_found("no such title"));
  }
  // Only the first part is looked at, and it must be a plain file, since its path goes straight to
  // ffmpeg below.
  const auto* entry = snapshot->part_entry(item->parts.front().id);
  if (entry == nullptr || !entry->media ||
      entry->media->kind != core::library::MediaSource::Kind::File) {
    co_return tl::unexpected(ApiError::not_found("no text subtitles with that number"));
  }
  const auto source = *entry->media;
  // Kept per file version: a replaced file never answers with its predecessor's text.
  const std::string key = plex::subtitle_cache_key(
      id + "@" + std::to_string(source.size) + "-" + std::to_string(source.mtime_ms), format);
  const auto hub = state.plex;
  // Stays empty without a hub; the text is then converted on every call. Declared out here so that
  // the lock, once taken, is held until the coroutine ends and covers the conversion and the
  // store.
  std::optional<core::AsyncMutexGuard> guard;
  if (hub) {
    if (auto text = hub->facts().cached_subtitle(key, index)) co_return text;
    auto mutex = hub->facts().subtitle_lock(key);
    auto locking = mutex->lock();
    guard.emplace(co_await std::move(locking));
    // Asked again under the lock, because another request may have stored the same text while this
    // one waited. Without this second look each waiter would run ffmpeg again.
    if (auto text = hub->facts().cached_subtitle(key, index)) co_return text;
  }
  auto args = plex::input_args("file:" + source.path);
  // The ordinal counts subtitle streams only, from zero: ordinal 2 gives "0:s:2", the third
  // subtitle stream of the file, whatever video and audio streams come before it.
  args.insert(args.end(), {"-map", "0:s:" + std::to_string(ordinal)});
  auto converting =
      plex::convert_subtitle(plex::ffmpeg_path(state), std::move(args), std::nullopt, format);
  auto made = co_await std::move(converting);
  // Only a success is stored, so a failed conversion is tried again on the next request.
  if (made && hub) hub->facts().cache_subtitle(key, index, *made);
  co_return made;
}

}  // namespace

// Keys starting with "i_" are library titles, whose index must first be resolved to an embedded
// stream or a sidecar record. For other keys the index is passed on unchanged.
asio::awaitable<TextResult> track_text(const ApiState& state, std::string key,
                                       const Metadata& title, std::uint64_t index,
                                       plex::SubtitleFormat format) {
  if (key.starts_with("i_")) {
    const auto source = map::subtitle_source(title, static_cast<std::size_t>(index));
    if (!source)
      co_return tl::unexpected(ApiError::not_found("no text subtitles with that number"));
    if (const auto* embedded = std::get_if<map::EmbeddedSubtitle>(&*source)) {
      // Awaited here rather than handed back, as file_track_text takes the key by reference and
      // needs this frame to stay alive.
      co_return co_await file_track_text(state, key, embedded->ordinal, index, format);
    }
    // The subtitle texts number a library title's sidecars by their records alone.
    const auto& sidecar = std::get<map::SidecarSubtitle>(*source);
    if (!sidecar.key.starts_with(kSidecarKey)) {
      co_return tl::unexpected(ApiError::not_found("no such subtitle"));
    }
    const auto number =
        core::num::parse_u32(std::string_view(sidecar.key).substr(kSidecarKey.size()));
    if (!number) co_return tl::unexpected(ApiError::not_found("no such subtitle"));
    co_return co_await plex::subtitle_text(state, std::move(key), *number, format);
  }
  co_return co_await plex::subtitle_text(state, std::move(key), index, format);
}

// Lists enough segments to cover the duration, the last one shortened. A title of two and a half
// segment lengths gets three entries, the third lasting half of kSegmentSeconds.
std::string track_playlist(std::uint32_t track, std::string_view query, double seconds) {
  // A duration from a peer or a damaged record must not drive an endless loop.
  constexpr double kLongest = static_cast<double>(kMaxSegments) * kSegmentSeconds;
  // NaN has to go first, since std::min would hand it through; an infinite duration is caught by
  // the cap that follows.
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  seconds = std::min(seconds, kLongest);
  const auto count = std::max<std::uint64_t>(
      1, core::num::saturating_f64_to_u64(std::ceil(seconds / kSegmentSeconds)));
  // HLS wants no segment longer than the target duration, so kSegmentSeconds must not outgrow the
  // 30 written here.
  std::string out =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:30\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n";
  // Repeated on each segment address so that segment() sees the same processor switch as the
  // playlist request did.
  const std::string tail = query.empty() ? std::string() : "?" + std::string(query);
  for (std::uint64_t i = 0; i < count; ++i) {
    const double left = seconds - kSegmentSeconds * static_cast<double>(i);
    // A duration of zero still lists one segment, and the lower bound gives it 0.001 seconds
    // instead of nothing.
    out += "#EXTINF:" + three_decimals(std::clamp(left, 0.001, kSegmentSeconds)) + ",\n";
    // Relative to the playlist's own address: beside "2.m3u8", the first segment of track 2 is
    // "2/0.vtt".
    out += std::to_string(track) + "/" + std::to_string(i) + ".vtt" + tail + "\n";
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

// Turns the worker's segment addresses into ones this server answers. With ordinal 0 and index 3,
// "0/12.vtt" becomes "3/12.vtt". The slash in the prefix keeps ordinal 1 from matching "10/4.vtt",
// and tag lines pass through unchanged.
std::string renumbered(std::string_view text, std::uint64_t ordinal, std::uint32_t index) {
  const std::string prefix = std::to_string(ordinal) + "/";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Line ends come out as a bare newline, and a last line that lacked one gains it.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(prefix)) {
      out += std::to_string(index) + "/";
      out += line.substr(prefix.size());
    } else {
      out += line;
    }
    out += '\n';
  }
  return out;
}

// The strings are taken by value because the coroutine suspends and still reads them afterwards;
// only the state must outlive it from outside.
asio::awaitable<http::Response> track(const ApiState& state, std::string item, std::string file,
                                      std::string request_uri) {
  const auto n = number_before<std::uint32_t>(file, ".m3u8");
  if (!n) co_return ApiError(ErrorCode::BadRequest, "malformed subtitle track").into_response();
  auto got = co_await title(state, item);
  if (!got) co_return std::move(got.error()).into_response();
  if (!find_track(*got, *n)) co_return no_track().into_response();
  const std::string_view query = query_of(request_uri);

  const auto source = map::subtitle_source(*got, *n);
  // Null for a sidecar as well as for a missing source; both go on to the computed playlist.
  const auto* embedded = source ? std::get_if<map::EmbeddedSubtitle>(&*source) : nullptr;
  if (embedded != nullptr && !processor_switch(query)) {
    auto fetching =
        enhanced::fetch_subs(state, item, "subs/" + std::to_string(embedded->ordinal) + ".m3u8",
                             http::Method::Get, request_uri, kWorkerPlaylistLimit);
    auto answer = co_await std::move(fetching);
    if (!answer) co_return std::move(answer.error()).into_response();
    // Anything but a 200 is not a playlist to rewrite, so it is relayed without renumbering.
    if (answer->status != 200) co_return worker_reply(std::move(*answer), kPlaylistType);
    co_return text_response(
        kPlaylistType, renumbered(core::text::to_valid_utf8(answer->body), embedded->ordinal, *n));
  }

  // Milliseconds, with the first part's duration preferred over the title's. 90500 becomes 90.5
  // seconds; with neither known, zero leads to a playlist of one segment.
  std::uint64_t ms = 0;
  const auto* part = map::first_part(*got);
  if (part != nullptr && part->duration) {
    ms = *part->duration;
  } else if (got->duration) {
    ms = *got->duration;
  }
  co_return text_response(kPlaylistType,
                          track_playlist(*n, query, static_cast<double>(ms) / 1000.0));
}

asio::awaitable<http::Response> segment(const ApiState& state, std::string item,
                                        std::uint32_t track_index, std::string file,
                                        std::string request_uri) {
  const auto s = number_before<std::uint64_t>(file, ".vtt");
  if (!s) co_return ApiError(ErrorCode::BadRequest, "malformed subtitle segment").into_response();
  auto got = co_await title(state, item);
  if (!got) co_return std::move(got.error()).into_response();
  if (!find_track(*got, track_index)) co_return no_track().into_response();
  const auto source = map::subtitle_source(*got, track_index);
  if (!source) co_return no_track().into_response();

  const auto* embedded = std::get_if<map::EmbeddedSubtitle>(&*source);
  // Must stay the same test as in track(), or a playlist from one road would lead to segments from
  // the other.
  if (embedded != nullptr && !processor_switch(query_of(request_uri))) {
    auto fetching = enhanced::fetch_subs(
        state, item,
        "subs/" + std::to_string(embedded->ordinal) + "/" + std::to_string(*s) + ".vtt",
        http::Method::Get, request_uri, kWorkerSegmentLimit);
    auto answer = co_await std::move(fetching);
    if (!answer) co_return std::move(answer.error()).into_response();
    co_return worker_reply(std::move(*answer), kSegmentType);
  }

  // Loads the text of the entire track for each segment and keeps just the cues of its window.
  // Segment 0 begins at zero, and segment 1 one kSegmentSeconds later.
  auto reading =
      track_text(state, title_key(item), *got, track_index, plex::SubtitleFormat::WebVtt);
  auto text = co_await std::move(reading);
  if (!text) co_return std::move(text.error()).into_response();
  // Segment numbers far past any title only ever hold no cue.
  const double from = static_cast<double>(*s) * kSegmentSeconds;
  const auto cues = cues_starting_in(parse_vtt(**text), from, from + kSegmentSeconds);
  // A processor stream's media times lie a fixed offset after the title's; on both roads the
  // pictures of a title that starts late were moved back onto their frame slots.
  const std::uint64_t mpegts =
      processor_switch(query_of(request_uri)) ? platform::cpu_stream::kStreamOffset * 90'000 : 0;
  auto shifting = enhanced::picture_shift(state, item);
  const double shift = co_await std::move(shifting);
  co_return text_response(kSegmentType, segment_vtt(cues, mpegts, shift));
}

// A missing path parameter becomes an empty string; an empty file name fails the suffix test in
// track() and is answered as a bad request.
asio::awaitable<http::Response> get_track(const ApiState& state, http::Request& req) {
  co_return co_await track(state, std::string(req.param("item_id").value_or("")),
                           std::string(req.param("file").value_or("")), req.target);
}

asio::awaitable<http::Response> get_segment(const ApiState& state, http::Request& req) {
  const std::string_view text = req.param("track").value_or("");
  // The track number is parsed here and the segment number in segment(), so a bad track is
  // rejected before the title is loaded.
  const auto n = core::num::parse_u32(text);
  if (!n) {
    co_return subtitles::path_rejection("track", text);
  }
  co_return co_await segment(state, std::string(req.param("item_id").value_or("")), *n,
                             std::string(req.param("file").value_or("")), req.target);
}

}  // namespace keel::server::api::subtitle_hls
