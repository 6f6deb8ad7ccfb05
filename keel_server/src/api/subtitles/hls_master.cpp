/*
 * Writes the HLS master playlist of a title: its subtitle renditions and one or more variants that
 * point at index.m3u8. A query with "ladder=" gets one variant per rung, and other queries get a
 * single variant. For a stream made by the processor the attributes are computed from the title
 * and the query; in the plain form for the worker, the worker's stream is started first and its
 * own status is preferred. Each road first gathers the tracks and the source picture, then hands
 * them to a function that only builds text.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "api/blocking.hpp"
#include "keel/core/ascii.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/json.hpp"
#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/subtitle_hls.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/enhancer/replies.hpp"
#include "keel/server/enhancer/request_helpers.hpp"
#include "keel/server/jellyfin_source/ids.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/platform/cpu_stream.hpp"
#include "keel/server/platform/ladder.hpp"
#include "keel/server/platform/title.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/video.hpp"
#include "keel/server/remote_key.hpp"

namespace keel::server::api::subtitle_hls {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
namespace map = server::plex::map;
using server::plex::Metadata;
using TitleResult = tl::expected<Metadata, ApiError>;

// Written both as the renditions' GROUP-ID and as the variants' SUBTITLES value; players pair the
// two by this name.
constexpr std::string_view kGroup = "subs";
constexpr std::chrono::seconds kStatusLimit{10};

// Calls `f` with each "&"-separated entry, empty ones included; stops when it returns true.
template <class F>
void each_entry(std::string_view query, F f) {
  // "a=1&&b" is seen as "a=1", "" and "b", and an empty query as one empty entry. reduced_query
  // and without_key rely on this to keep the rest of a query as it was.
  for (;;) {
    const auto amp = query.find('&');
    if (f(query.substr(0, amp))) return;
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

// The first entry that begins with "key=" is exactly "key=value".
bool first_is(std::string_view query, std::string_view key, std::string_view value) {
  // Later entries with the same key do not count: for "src=sdr&src=pq" the test for "pq" fails.
  const auto v = first_value(query, key);
  return v && *v == value;
}

// A query inside a quoted attribute: a double quote would end the value early.
std::string quoted_query(std::string_view q) {
  std::string out;
  for (char c : q) {
    if (c == '"') {
      out += "%22";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes one EXT-X-MEDIA line. The index in the name keeps two tracks with the same label apart,
// as names within a group must differ: label "English" at index 0 becomes "English (1)".
void rendition(std::string& out, const map::SubtitleTrack& t, std::string_view uri_query,
               bool with_question) {
  // playlist_safe takes out line breaks, and the loop below takes care of double quotes, which
  // would end the attribute early.
  std::string name = playlist_safe(t.label);
  for (char& c : name) {
    if (c == '"') c = '\'';
  }
  out += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"";
  out += kGroup;
  out += "\",NAME=\"" + name + " (" + std::to_string(std::uint64_t{t.index} + 1) + ")\"";
  if (t.language) out += ",LANGUAGE=\"" + quote_free(playlist_safe(*t.language)) + "\"";
  // The URI is relative to the master playlist's own path, and the track index in it is how the
  // subtitle route finds the track again.
  out += ",DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,URI=\"subs/" + std::to_string(t.index) + ".m3u8";
  if (with_question) out += "?" + quoted_query(uri_query);
  out += "\"\n";
}

// The entries of the query whose key is none of maxh, start and ladder, joined with "&";
// `any` tells whether there was one (an empty query is one empty entry).
std::string reduced_query(std::string_view query, bool* any = nullptr) {
  std::string out;
  // A flag and not out.empty() decides about the separator, since a kept entry may itself be
  // empty: "&a=1" comes back unchanged.
  bool first = true;
  each_entry(query, [&](std::string_view e) {
    const std::string_view key = e.substr(0, e.find('='));
    if (key == "maxh" || key == "start" || key == "ladder") return false;
    if (!first) out += '&';
    out += e;
    first = false;
    return false;
  });
  // Tells "nothing kept" from "one empty entry kept"; the returned text is empty in both cases.
  if (any != nullptr) *any = !first;
  return out;
}

// The entries of the query whose key is not `key`, joined with "&".
std::string without_key(std::string_view query, std::string_view key) {
  std::string out;
  bool first = true;
  each_entry(query, [&](std::string_view e) {
    // An entry without "=" counts as a bare key, so a lone "abr" is dropped as well as "abr=2500".
    if (e.substr(0, e.find('=')) == key) return false;
    if (!first) out += '&';
    out += e;
    first = false;
    return false;
  });
  return out;
}

std::int64_t round_half_away(double v) { return core::num::saturating_f64_to_i64(std::round(v)); }

// Rewrites the master address into that of the stream playlist. Only the part before "?" is
// searched, and the query is appended untouched.
std::string uri_path_replaced(std::string_view uri) {
  std::string out(uri.substr(0, uri.find('?')));
  const std::string_view from = "/master.m3u8";
  for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
    out.replace(at, from.size(), "/index.m3u8");
    // The length of "/index.m3u8", so the search goes on after the text just put in.
    at += 11;
  }
  const auto q = uri.find('?');
  if (q != std::string_view::npos) out += uri.substr(q);
  return out;
}

// Zero, negative, infinite and NaN rates all count as unknown, so no FRAME-RATE is written from
// them.
std::optional<double> finite_fps(std::optional<double> fps) {
  if (fps && std::isfinite(*fps) && *fps > 0) return fps;
  return std::nullopt;
}

// The source picture of a title: its picture facts, else the library item's video record,
// else 1920 x 1080 without a frame rate; never 0 lines high.
tl::expected<SourcePicture, ApiError> source_picture(const ApiState& state, std::string_view item,
                                                     const Metadata* got) {
  SourcePicture picture;
  const auto video = got != nullptr ? map::video_info(*got) : std::nullopt;
  if (video) {
    picture.width = video->width;
    picture.height = video->height;
    picture.fps = finite_fps(video->fps);
    picture.pq = pq_title(*got);
    picture.sound = !silent_title(*got);
  } else {
    // The id is parsed without its slot. It must be well formed even when there is no library to
    // look in, but an unknown id is no error and leaves the default picture.
    const auto id = core::dto::ItemId::parse(enhanced::split_slot(item).first);
    if (!id) return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed item id"));
    const auto snapshot = state.library ? state.library->snapshot() : nullptr;
    const auto* found = snapshot ? snapshot->item(*id) : nullptr;
    if (found != nullptr && found->video) {
      picture.width = found->video->width;
      picture.height = found->video->height;
      if (found->video->fps > 1) picture.fps = finite_fps(found->video->fps);
      picture.pq = found->video->hdr == core::dto::HdrFormat::Hdr10;
      picture.sound = !found->audio.empty();
    }
  }
  // ladder_playlist divides by the height. A zero width needs no such care there: its quotient is
  // infinite and the minimum picks another term.
  if (picture.height == 0) picture.height = 1;
  return picture;
}

// Whether the processor's FFmpeg tone-maps a PQ source; asked only for one.
asio::awaitable<void> processor_tone_maps(const ApiState& state, SourcePicture& picture) {
  // When the question is skipped, `tone_maps` keeps its default.
  if (!picture.pq || !state.cpu_streams) co_return;
  auto asking = state.cpu_streams->abilities(plex::ffmpeg_path(state));
  picture.tone_maps = (co_await std::move(asking)).tone_map;
}

// The single-variant form. Failing to load the title ends the request, but a worker that does not
// answer does not: `made` stays empty and worker_attributes works from the query and the title.
asio::awaitable<http::Response> plain_form(const ApiState& state, const std::string& item,
                                           const std::string& request_uri, std::string_view query) {
  auto got = co_await title(state, item);
  if (!got) co_return std::move(got.error()).into_response();
  // The slot selects the worker to ask, and the bare id is what that worker's status is compared
  // with.
  const auto [bare, slot] = enhanced::split_slot(item);
  if (processor_switch(query)) {
    // FFmpeg makes the stream, not the worker: nothing to ask it, and the variant names the
    // rung the processor road needs.
    auto picture = source_picture(state, item, &*got);
    if (!picture) co_return ApiError(picture.error()).into_response();
    co_await processor_tone_maps(state, *picture);
    const auto tracks = offered_tracks(*got, ass_as_vtt(request_uri));
    co_return text_response(kPlaylistType, processor_playlist(tracks, query, *picture));
  }

  std::optional<WorkerMade> made;
  enhancer::EnhanceLevel level = enhancer::EnhanceLevel::off();
  if (state.library && state.workers) {
    const std::uint16_t port = enhanced::companion_port(state);
    // The playlist is not used: asking for it makes the worker start the stream.
    auto fetching =
        enhanced::fetch_playlist(state.library->snapshot(), state.workers, item, http::Method::Get,
                                 uri_path_replaced(request_uri), std::nullopt, port);
    auto fetched = co_await std::move(fetching);
    // The status is asked for only after the playlist was fetched, because the stream has to be
    // started before the worker can describe it.
    if (fetched) {
      auto asking = state.workers->request(slot, port, kStatusLimit, http::Method::Get,
                                           "/v1/enhanced/status", std::nullopt);
      auto status = co_await std::move(asking);
      if (status) made = worker_made(status->body, bare);
    }
    // Cached by the playlist's start; a cold host may still probe, so off the I/O threads.
    auto host = state.workers;
    // The closure owns a reference to the worker host, so the host stays alive while the blocking
    // thread uses it. If the call fails, the level stays "off".
    auto asking = detail::run_blocking([host] { return host->level(); });
    if (auto got_level = co_await std::move(asking)) level = *got_level;
  }
  // Stays empty for a title without video facts; worker_attributes then leaves out what neither
  // the worker nor the query can tell.
  std::optional<SourcePicture> source;
  if (const auto video = map::video_info(*got)) {
    source = SourcePicture{static_cast<double>(video->width), static_cast<double>(video->height),
                           finite_fps(video->fps), pq_title(*got)};
    source->sound = !silent_title(*got);
  }
  const std::string joined = worker_attributes(query, level, source, made);
  const auto tracks = offered_tracks(*got, ass_as_vtt(request_uri));
  co_return text_response(kPlaylistType, master_playlist(tracks, query, joined));
}

// The form with one variant per rung. It asks the worker nothing, so the attributes come from the
// title's facts and the query.
asio::awaitable<http::Response> ladder_form(const ApiState& state, const std::string& item,
                                            const std::string& request_uri,
                                            std::string_view query) {
  const auto rungs = parse_ladder(first_value(query, "ladder").value_or(""));
  // Unreadable rungs are skipped by parse_ladder, so this refuses a value without a single good
  // one, such as "1000".
  if (rungs.empty()) co_return ApiError(ErrorCode::BadRequest, "malformed ladder").into_response();
  const bool cpu = processor_switch(query);

  std::optional<Metadata> got;
  if (auto key = rating_key(item)) {
    auto loaded = co_await plex_title(state, std::move(*key));
    if (!loaded) co_return std::move(loaded.error()).into_response();
    got = std::move(*loaded);
  } else if (!cpu) {
    // Skipped for a library item on the processor road: `got` then stays empty, no subtitle tracks
    // are offered, and the picture comes from the library record.
    auto loaded = co_await title(state, item);
    if (!loaded) co_return std::move(loaded.error()).into_response();
    got = std::move(*loaded);
  }

  auto picture = source_picture(state, item, got ? &*got : nullptr);
  if (!picture) co_return ApiError(picture.error()).into_response();
  if (cpu) co_await processor_tone_maps(state, *picture);
  const auto tracks =
      got ? offered_tracks(*got, ass_as_vtt(request_uri)) : std::vector<map::SubtitleTrack>{};
  co_return text_response(kPlaylistType, ladder_playlist(tracks, query, rungs, *picture));
}

}  // namespace

// The fixed form that FRAME-RATE values are written in: 23.976023 becomes "23.976".
std::string three_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// The result is a view into the argument, so the request address must outlive it.
std::string_view query_of(std::string_view request_uri) noexcept {
  const auto q = request_uri.find('?');
  return q == std::string_view::npos ? std::string_view{} : request_uri.substr(q + 1);
}

// "maxh=" yields an empty value, while "maxh" without "=" and "maxhx=1" are passed over. Callers
// can thus tell an empty value from a missing key. The value is returned as written, with no
// percent-decoding.
std::optional<std::string_view> first_value(std::string_view query, std::string_view key) noexcept {
  std::optional<std::string_view> found;
  each_entry(query, [&](std::string_view e) {
    if (e.size() > key.size() && e.starts_with(key) && e[key.size()] == '=') {
      found = e.substr(key.size() + 1);
      return true;
    }
    return false;
  });
  return found;
}

bool processor_switch(std::string_view query) noexcept { return enhanced::processor_query(query); }

bool ass_as_vtt(std::string_view request_uri) noexcept {
  bool on = false;
  // Looks for an exact entry anywhere in the query, unlike first_is: "assvtt=0&assvtt=1" switches
  // it on.
  each_entry(query_of(request_uri), [&](std::string_view e) { return on = e == "assvtt=1"; });
  return on;
}

// Takes the key out of an item id: "plex-123" gives "123", and a "plex-jf_" id followed by a GUID
// keeps its "jf_" prefix. An error is also how title() learns that the id belongs to the library.
tl::expected<std::string, ApiError> rating_key(std::string_view item) {
  const std::string_view rest = enhanced::split_slot(item).first;
  if (rest.size() > 4 && rest.starts_with("plex-")) {
    const std::string_view key = rest.substr(5);
    if (key.starts_with("jf_") && jellyfin_source::map::is_guid(key.substr(3))) {
      return std::string(key);
    }
    if (!key.empty() && key.size() <= 20 && core::ascii::all_digits(key)) return std::string(key);
  }
  return tl::unexpected(ApiError::not_found("no such title"));
}

// The key is taken by value because a coroutine may still run after the caller's argument is gone.
asio::awaitable<TitleResult> plex_title(const ApiState& state, std::string key) {
  const auto parsed = RemoteKey::parse(key);
  if (!parsed || !state.plex)
    co_return tl::unexpected(ApiError::not_found("Plex has no such title"));
  auto loaded = co_await state.plex->metadata(*parsed);
  // Two kinds of failure: the outer result carries an error from the hub, and an empty inner value
  // means that the title does not exist.
  if (!loaded) co_return tl::unexpected(plex::plex_error(loaded.error()));
  if (!*loaded) co_return tl::unexpected(ApiError::not_found("Plex has no such title"));
  co_return std::move(**loaded);
}

// Loads either kind of title in the same shape. An id with a valid rating key goes to Plex, and
// its failure there is final; other ids are looked up in the library snapshot.
asio::awaitable<TitleResult> title(const ApiState& state, std::string item) {
  if (auto key = rating_key(item)) co_return co_await plex_title(state, std::move(*key));
  const auto id = core::dto::ItemId::parse(enhanced::split_slot(item).first);
  if (!id) co_return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed item id"));
  const auto snapshot = state.library ? state.library->snapshot() : nullptr;
  const auto* found = snapshot ? snapshot->item(*id) : nullptr;
  if (found == nullptr) co_return tl::unexpected(ApiError::not_found("no such title"));
  const core::dto::ItemRecord copy = *found;
  std::vector<FileTrack> in_file;
  // Without a file track lister the list stays empty, and only sidecar subtitles can be offered.
  if (state.file_tracks) in_file = co_await state.file_tracks->list(state, copy);
  co_return library_title(copy, in_file);
}

// Gives a library record the shape of Plex metadata, so the track list, the PQ test and the
// silence test work on both kinds of title without a second version.
Metadata library_title(const core::dto::ItemRecord& item, const std::vector<FileTrack>& in_file) {
  Metadata m;
  m.rating_key = item.id.text();
  m.type = "movie";
  m.title = item.title;
  if (item.duration_sec && std::isfinite(*item.duration_sec) && *item.duration_sec > 0) {
    // Seconds become whole milliseconds: 5400.5 gives 5400500.
    m.duration = core::num::saturating_f64_to_u64(std::round(*item.duration_sec * 1000));
  }
  // Without parts there is no media entry, and offered_tracks then returns nothing.
  if (item.parts.empty()) return m;
  server::plex::Media media;
  server::plex::Part part;
  part.duration = m.duration;
  // The audio streams are added only along with a video stream. A record without one therefore
  // says nothing about sound, and silent_title does not call it silent.
  if (item.video) {
    server::plex::Stream v;
    v.stream_type = server::plex::Stream::kVideo;
    v.codec = item.video->codec;
    v.width = item.video->width;
    v.height = item.video->height;
    if (item.video->fps > 0) v.frame_rate = item.video->fps;
    // This transfer name is the very string pq_title looks for; the two must stay the same.
    if (item.video->hdr == core::dto::HdrFormat::Hdr10) v.color_trc = "smpte2084";
    if (item.video->hdr == core::dto::HdrFormat::Hlg) v.color_trc = "arib-std-b67";
    part.streams.push_back(std::move(v));
    for (const auto& a : item.audio) {
      server::plex::Stream s;
      s.stream_type = server::plex::Stream::kAudio;
      s.codec = a.codec;
      if (a.channels > 0) s.channels = a.channels;
      part.streams.push_back(std::move(s));
    }
    media.width = item.video->width;
    media.height = item.video->height;
  }
  // The file's own streams first, then (for a one-part title) its sidecar files, in the order
  // the folder views number them.
  for (const auto& t : in_file) {
    server::plex::Stream s;
    s.stream_type = server::plex::Stream::kSubtitle;
    s.codec = t.codec;
    s.language_code = t.language;
    s.display_title = t.title;
    s.is_default = t.is_default;
    s.forced = t.forced;
    part.streams.push_back(std::move(s));
  }
  if (item.parts.size() == 1) {
    for (const auto& sub : item.parts.front().subtitles) {
      server::plex::Stream s;
      s.stream_type = server::plex::Stream::kSubtitle;
      // The key sets a sidecar apart from a stream inside the file, which is added above without
      // one, and carries the sidecar's own index.
      s.key = std::string(kSidecarKey) + std::to_string(sub.index);
      s.codec = sub.format;
      s.language_code = sub.language;
      part.streams.push_back(std::move(s));
    }
  }
  media.parts.push_back(std::move(part));
  m.media.push_back(std::move(media));
  return m;
}

// Keeps text tracks, and ASS or SSA ones only on request. The kept tracks are not renumbered, so
// an index in a playlist still means the same track as in the full list.
std::vector<map::SubtitleTrack> drop_ass_tracks(std::vector<map::SubtitleTrack> tracks,
                                                bool keep_ass) {
  std::vector<map::SubtitleTrack> out;
  for (auto& t : tracks) {
    if (!t.text) continue;
    if (!keep_ass && (t.codec == "ass" || t.codec == "ssa")) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<map::SubtitleTrack> offered_tracks(const Metadata& title, bool keep_ass) {
  // Tracks are offered only for a title whose first media entry has exactly one part.
  if (title.media.empty() || title.media.front().parts.size() != 1) return {};
  return drop_ass_tracks(map::subtitle_tracks(title), keep_ass);
}

std::string quote_free(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

std::string playlist_safe(std::string_view text) {
  std::u32string chars = core::text::decode_utf8_lossy(text);
  // HLS playlists are read line by line, so a line break inside a label would begin a new line.
  // Each control character or Unicode separator becomes one space.
  for (char32_t& c : chars) {
    if (core::text::is_control(c) || c == U'\u2028' || c == U'\u2029') c = U' ';
  }
  return core::text::encode_utf8(chars);
}

// Builds the one-variant playlist. The client's query goes unchanged to the subtitle tracks and to
// index.m3u8, so both are asked for with the settings given here.
std::string master_playlist(const std::vector<map::SubtitleTrack>& tracks, std::string_view query,
                            std::string_view attributes) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  for (const auto& t : tracks) rendition(out, t, query, !query.empty());
  out += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(kPlainBandwidth);
  if (!attributes.empty()) out += "," + std::string(attributes);
  // Named only when a rendition was written; a SUBTITLES attribute must refer to a group that
  // exists in the playlist.
  if (!tracks.empty()) out += ",SUBTITLES=\"" + std::string(kGroup) + "\"";
  out += ",CLOSED-CAPTIONS=NONE\nindex.m3u8?" + std::string(query) + "\n";
  return out;
}

// Replaces the client's own size with that of one rung: for "ladder=3000x720&tv=1" the 3000 kbit/s
// rung gives "tv=1&maxh=720&abr=3000&seg=4". "start" is dropped here as well, and ladder_playlist
// puts it back at the end.
std::string rung_query(std::string_view query, std::uint32_t height, std::uint32_t kbps) {
  bool any = false;
  std::string out = reduced_query(query, &any);
  if (any) out += '&';
  out += "maxh=" + std::to_string(height) + "&abr=" + std::to_string(kbps) + "&seg=4";
  return out;
}

// Reads rungs as rate, "x", height, separated by "_", in the order given: "3000x720_bad_8000x1080"
// yields two rungs and skips the middle piece without an error.
std::vector<LadderRung> parse_ladder(std::string_view text) {
  std::vector<LadderRung> out;
  for (;;) {
    const auto cut = text.find('_');
    const std::string_view piece = text.substr(0, cut);
    const auto x = piece.find('x');
    if (x != std::string_view::npos) {
      const auto kbps = core::num::parse_u32(piece.substr(0, x));
      const auto height = core::num::parse_u32(piece.substr(x + 1));
      if (kbps && height) out.push_back({*kbps, *height});
    }
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

// Writes one variant per rung for either road. The road decides the codec, whether PQ survives and
// whether sound is named.
std::string ladder_playlist(const std::vector<map::SubtitleTrack>& tracks, std::string_view query,
                            const std::vector<LadderRung>& rungs, const SourcePicture& picture) {
  const bool cpu = processor_switch(query);
  // The processor tone-maps a PQ source where its FFmpeg can, else keeps it PQ; the worker
  // keeps a PQ source's pictures PQ whether or not the query says so.
  const bool pq =
      cpu ? picture.pq && !picture.tone_maps : picture.pq || first_is(query, "src", "pq");
  // FFmpeg always gives stereo AAC; the worker carries sound only on TV streams, and stereo AAC
  // on every rung.
  const bool sound = picture.sound && (cpu || first_is(query, "tv", "1"));
  // The subtitle addresses leave out size, start and ladder, so all the variants share one set of
  // renditions.
  const std::string reduced = reduced_query(query);
  const auto start = first_value(query, "start");
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  for (const auto& t : tracks) rendition(out, t, reduced, true);
  const double w = picture.width;
  const double h0 = picture.height;
  for (const auto& r : rungs) {
    const double h = r.height;
    // Fits the picture into the rung's 16:9 box and does not enlarge it. A 3840x1600 source at a
    // 1080 rung gets min(0.5, 0.675, 1) = 0.5, hence 1920x800.
    const double s = std::min({h * 16 / 9 / w, h / h0, 1.0});
    // Rounded to an even number, then down to a multiple of 8: 1920x1080 at a 480 rung comes to
    // 854 and then 848. The height is only made even.
    const std::int64_t width = (round_half_away(w * s * 0.5) * 2) & ~std::int64_t{7};
    const std::int64_t height = round_half_away(h0 * s * 0.5) * 2;
    // A rung of 4000 kbit/s gives a peak of 4792000 and an average of 4192000 bits per second. The
    // average is widened to 64 bits before multiplying, since large rates would overflow 32.
    const std::uint64_t peak =
        core::num::saturating_f64_to_u64(std::floor(r.kbps * 1.15 + 192)) * 1000;
    const std::uint64_t average = std::uint64_t{r.kbps} * 1000 + 192000;
    // H.264 for the processor's streams, HEVC for the worker's, with a higher HEVC level above
    // 1080 lines. The rung's height is compared here, not the fitted one.
    const char* codec = cpu               ? "avc1.64002a"
                        : r.height > 1080 ? "hvc1.2.4.L150.B0"
                                          : "hvc1.2.4.L123.B0";
    out += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(peak) +
           ",AVERAGE-BANDWIDTH=" + std::to_string(average) +
           ",RESOLUTION=" + std::to_string(width) + "x" + std::to_string(height) + ",CODECS=\"" +
           codec + (sound ? ",mp4a.40.2" : "") + "\",VIDEO-RANGE=" + (pq ? "PQ" : "SDR");
    if (picture.fps) out += ",FRAME-RATE=" + three_decimals(*picture.fps);
    if (!tracks.empty()) out += ",SUBTITLES=\"" + std::string(kGroup) + "\"";
    out += ",CLOSED-CAPTIONS=NONE\nindex.m3u8?" + rung_query(query, r.height, r.kbps);
    // reduced_query removed the start, so it is added back from the client's query, as the last
    // entry.
    if (start) out += "&start=" + std::string(*start);
    out += "\n";
  }
  return out;
}

// Reads the worker's status into optional facts. A field that is missing or of the wrong type
// stays empty, and worker_attributes then estimates it.
std::optional<WorkerMade> worker_made(std::string_view status_body, std::string_view item) {
  const auto doc = core::json::parse(status_body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("item");
  // The worker may be busy with another title by now, and its numbers would then describe the
  // wrong stream; a different id discards the whole status.
  if (it == doc->end() || !it->is_string() || it->get<std::string>() != item) return std::nullopt;
  // Accepts positive whole numbers alone. The unsigned case is taken first, so that large values
  // are not read as signed ones.
  const auto whole = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto v = doc->find(key);
    if (v == doc->end() || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
      const auto n = v->get<std::uint64_t>();
      return n > 0 ? std::optional(n) : std::nullopt;
    }
    const auto n = v->get<std::int64_t>();
    return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
  };
  const auto size = [&](const char* w, const char* h) -> std::optional<PictureSize> {
    const auto a = whole(w);
    const auto b = whole(h);
    // Half a size is of no use in RESOLUTION, so both numbers count or neither does.
    if (!a || !b) return std::nullopt;
    return PictureSize{*a, *b};
  };
  WorkerMade made;
  made.source = size("width", "height");
  made.output = size("out_width", "out_height");
  if (const auto v = doc->find("fps"); v != doc->end() && v->is_number()) {
    made.fps = finite_fps(v->get<double>());
  }
  if (const auto v = doc->find("hdr_used"); v != doc->end() && v->is_boolean()) {
    made.hdr = v->get<bool>();
  }
  // Three outcomes: null means known to be silent, a recognised text gives a codec, and a missing
  // or unrecognised value leaves the question open for the query to settle.
  if (const auto v = doc->find("sound"); v != doc->end()) {
    if (v->is_null()) {
      made.sound_known = true;
    } else if (v->is_string()) {
      made.sound = sound_codec(v->get<std::string>());
      made.sound_known = made.sound.has_value();
    }
  }
  return made;
}

bool pq_title(const Metadata& title) {
  const auto* part = map::first_part(title);
  const auto* video = part != nullptr ? map::first_video_stream(*part) : nullptr;
  return video != nullptr && video->color_trc == "smpte2084";
}

// True only when there is a video stream and no audio stream. A title without a video stream is
// not described well enough to be called silent.
bool silent_title(const Metadata& title) {
  const auto* part = map::first_part(title);
  if (part == nullptr || map::first_video_stream(*part) == nullptr) return false;
  return std::none_of(part->streams.begin(), part->streams.end(),
                      [](const auto& s) { return s.stream_type == server::plex::Stream::kAudio; });
}

// Reads a summary that ends in ", " and what was done to the sound. "dts 5.1, to AAC stereo" gives
// the AAC name by its ending; "eac3 5.1, copied" is named by its first word instead. A copied
// codec outside the list gives nothing.
std::optional<std::string> sound_codec(std::string_view summary) {
  const auto comma = summary.rfind(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view how = summary.substr(comma + 2);
  if (how == "to AAC stereo") return "mp4a.40.2";
  if (how == "to E-AC-3 5.1") return "ec-3";
  if (how != "copied") return std::nullopt;
  const std::string_view codec = summary.substr(0, summary.find(' '));
  if (codec == "aac") return "mp4a.40.2";
  if (codec == "ac3") return "ac-3";
  if (codec == "eac3") return "ec-3";
  return std::nullopt;
}

// Describes the worker's single stream. For each attribute the worker's own report comes first,
// and an estimate from the query, the enhancement level and the title fills in where it is silent.
std::string worker_attributes(std::string_view query, const enhancer::EnhanceLevel& level,
                              const std::optional<SourcePicture>& source,
                              const std::optional<WorkerMade>& made) {
  const bool rtx = level.is_rtx();
  const bool shader = level.is_shader();
  // The picture: what the worker says it makes; else the bigger picture of a level that
  // upscales; else the picture the worker reads; else the title's own.
  std::optional<PictureSize> size = made ? made->output : std::nullopt;
  std::optional<PictureSize> own;
  // Worked out only when the worker did not report its output. `own` is kept apart from `size`
  // because the picture the worker reads comes before the title's own below.
  if (!size && source && source->width >= 1 && source->height >= 1) {
    const double w = source->width;
    const double h = source->height;
    const double maxh = enhanced::query_number(query, "maxh").value_or(0);
    const bool upscaled = rtx || (shader && level.shader.upscale && first_is(query, "up", "1"));
    const auto even = [](double v) {
      // Video sizes must be even here: 803 becomes 804.
      return core::num::saturating_f64_to_u64(std::round(v * 0.5)) * 2;
    };
    if (upscaled && maxh > h) {
      // An RTX level goes straight to the asked height, while a shader at most doubles it and
      // stops at 2160. For 1280x720 and maxh=2160 that is 3840x2160 against 2560x1440.
      const double target = rtx ? maxh : std::min({maxh, 2 * h, 2160.0});
      size = PictureSize{even(w * target / h), even(target)};
    }
    own = PictureSize{even(w), even(h)};
  }
  if (!size && made) size = made->source;
  if (!size) size = own;

  std::vector<std::string> attributes;
  if (size) {
    attributes.push_back("RESOLUTION=" + std::to_string(size->width) + "x" +
                         std::to_string(size->height));
  }
  // HEVC Main 10 from the worker; an AV1 stream or passed-through sound is left unnamed rather
  // than named wrongly.
  const auto pass = enhanced::query_number(query, "pass");
  if (!first_is(query, "av1", "1") && (!pass || *pass == 0)) {
    // With no size known the asked height decides the HEVC level, and without that, 0 selects the
    // lower one.
    const std::uint64_t lines =
        size ? size->height : enhanced::query_number(query, "maxh").value_or(0);
    const char* video = lines > 1080 ? "hvc1.2.4.L150.B0" : "hvc1.2.4.L123.B0";
    // What the worker says it carries; else only a TV stream has sound at all.
    std::optional<std::string> sound;
    // A known silence wins over the query: `sound` stays empty and only the video codec is named,
    // even with "tv=1".
    if (made && made->sound_known) {
      sound = made->sound;
    } else if (first_is(query, "tv", "1") && (!source || source->sound)) {
      sound = first_is(query, "snd", "flac") ? "fLaC" : "mp4a.40.2";
    }
    attributes.push_back("CODECS=\"" + std::string(video) + (sound ? "," + *sound : "") + "\"");
  }

  std::optional<double> rate = made ? made->fps : std::nullopt;
  // Estimates the output rate from the source's when the worker gave none. The result has to count
  // the added pictures, or FRAME-RATE would be too low.
  if (!rate && source && source->fps) {
    double r = *source->fps;
    const auto fi = first_value(query, "fi");
    // In-between pictures only where the enhancer interpolates at all.
    const bool interpolates = rtx || (shader && level.shader.interpolate);
    if (fi && (*fi == "1" || *fi == "2") && interpolates) {
      // A factor in tenths: 20 doubles the rate, also when "fx" is missing or no number. Values
      // are held to 20 through 25, so 24 pictures per second with "fx=25" become 60.
      double t = 20;
      if (const auto fx = first_value(query, "fx")) {
        if (const auto n = core::num::parse_u32(*fx)) {
          t = static_cast<double>(std::min<std::uint32_t>(std::max<std::uint32_t>(*n, 20), 25));
        }
      }
      r = r * t / 10;
    } else if (first_is(query, "di", "1")) {
      r *= 2;
    }
    rate = r;
  }
  if (rate) attributes.push_back("FRAME-RATE=" + three_decimals(*rate));

  // PQ where HDR is added (by a level that adds it) or a PQ source is kept.
  const bool kept_pq = first_is(query, "src", "pq") || (source && source->pq);
  // The worker's answer replaces the guess from the query even when it is false. A PQ source still
  // gives PQ through `kept_pq`.
  const bool added = made && made->hdr
                         ? *made->hdr
                         : first_is(query, "hdr", "1") && (rtx || (shader && level.shader.hdr));
  // Written in each case, so the joined text is never empty.
  attributes.push_back(kept_pq || added ? "VIDEO-RANGE=PQ" : "VIDEO-RANGE=SDR");

  std::string joined;
  for (const auto& a : attributes) {
    if (!joined.empty()) joined += ',';
    joined += a;
  }
  return joined;
}

LadderRung processor_rung(std::string_view query, const SourcePicture& picture) {
  // The client's rung is used when both numbers are there; with only one of them, both are worked
  // out anew below.
  if (enhanced::query_has_number(query, "maxh") && enhanced::query_has_number(query, "abr")) {
    return {*enhanced::query_number(query, "abr"), *enhanced::query_number(query, "maxh")};
  }
  // Processor streams are held to 1080 lines; the rate is the single rung's for that height.
  const auto w = core::num::saturating_f64_to_u32(picture.width);
  const auto h = core::num::saturating_f64_to_u32(picture.height);
  const auto one = platform::ladder::one_rung(
      std::min<std::uint32_t>(1080, platform::title::height_169(w, h)), UINT64_MAX, UINT64_MAX);
  return {one.cap_kbps, one.height};
}

// A ladder of one rung. The rung is read from the full query before "abr" is taken out, and must
// be, since it may come from that entry.
std::string processor_playlist(const std::vector<map::SubtitleTrack>& tracks,
                               std::string_view query, const SourcePicture& picture) {
  const LadderRung rung = processor_rung(query, picture);
  // Without the client's own "abr": the variant's rung names it once.
  return ladder_playlist(tracks, without_key(query, "abr"), {rung}, picture);
}

http::Response text_response(std::string_view content_type, std::string body) {
  auto res = http::Response::with_body(200, std::string(content_type), std::move(body));
  // The text depends on the query and on what the worker is doing at the moment, so a stored copy
  // has to be checked again before reuse.
  res.headers.set("Cache-Control", "no-cache");
  return res;
}

// Both strings are taken by value so that they live in the coroutine's frame; `query` is a view
// into `request_uri` and is used across the awaits below.
asio::awaitable<http::Response> master(const ApiState& state, std::string item,
                                       std::string request_uri) {
  const std::string_view query = query_of(request_uri);
  bool ladder = false;
  each_entry(query, [&](std::string_view e) {
    // Seven is the length of "ladder=", so an empty value also selects the ladder form and is
    // refused there, while "ladder" without "=" stays with the plain form.
    return ladder = e.size() >= 7 && e.starts_with("ladder=");
  });
  if (ladder) co_return co_await ladder_form(state, item, request_uri, query);
  co_return co_await plain_form(state, item, request_uri, query);
}

asio::awaitable<http::Response> get_master(const ApiState& state, http::Request& req) {
  // The whole request target is passed on, path and query together, because plain_form rewrites
  // its path to start the worker's stream.
  co_return co_await master(state, std::string(req.param("item_id").value_or("")), req.target);
}

}  // namespace keel::server::api::subtitle_hls
