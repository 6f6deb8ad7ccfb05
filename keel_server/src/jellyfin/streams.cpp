/*
 * Serves a title for playback: the whole file, a playlist, single segments, and its list of media
 * segments. The file, playlist and copy-segment routes start with stream_title, which reduces a
 * folder, Plex or upstream title to one StreamTitle; whether its record is set then decides the
 * path. Whole files are redirected for folder titles and relayed for the others. H.264 Plex titles
 * get their playlist from Plex's transcoder, whose session files transcode_file relays, and the
 * rest get one built here. copy_segment gets its bytes from the shared cpu_streams processor.
 */
#include "keel/server/jellyfin/streams.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/dto/catalogue.hpp"
#include "keel/core/num.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/relay.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/api/processor.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/media_sources.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/playback_info.hpp"
#include "keel/server/paths_keeper.hpp"
#include "keel/server/platform/cpu_stream.hpp"
#include "keel/server/platform/title.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/map/video.hpp"

namespace keel::server::jellyfin {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = transport::http;
namespace cs = platform::cpu_stream;
using api::ApiError;
using api::ErrorCode;

constexpr std::uint32_t kSegmentSec = 12;

ApiError unbuilt() { return {ErrorCode::Internal, "response could not be built"}; }
ApiError no_segment() { return ApiError::not_found("no such segment"); }

// What a stream route needs of its title, whichever catalogue holds it.
struct StreamTitle {
  // The folder title's key as it is, or "plex-" followed by the Plex key; copy_playlist_route cuts
  // that prefix off by its length.
  std::string key;
  // In seconds; 0 means unknown, and copy_segment then skips its end-of-title check.
  double duration = 0;
  std::optional<std::string> codec;
  // Folder titles: the server's own media address of the first part.
  std::optional<std::string> media_url;
  // Plex and upstream titles.
  std::optional<plex::Metadata> record;
  bool upstream = false;

  // Null for folder titles as well as for records without media or parts, so the routes test
  // record first to tell the two apart. The pointer reaches into record and must not outlive it.
  const plex::Part* first_part() const {
    if (!record || record->media.empty() || record->media.front().parts.empty()) return nullptr;
    return &record->media.front().parts.front();
  }
};

// The first part's length wins over the title's, as that part is the one the routes play.
// Milliseconds become seconds, 5400500 giving 5400.5, and no length at all gives 0.
double plex_duration(const plex::Metadata& m) {
  std::optional<std::uint64_t> ms;
  if (!m.media.empty() && !m.media.front().parts.empty())
    ms = m.media.front().parts.front().duration;
  if (!ms) ms = m.duration;
  return ms ? static_cast<double>(*ms) / 1000.0 : 0.0;
}

// The title of a stream id; folder titles need no Plex, others come through the hub.
asio::awaitable<tl::expected<StreamTitle, ApiError>> stream_title(const api::ApiState& state,
                                                                  std::string id) {
  if (const auto parsed = dto::parse_id(id)) {
    if (const auto* t = parsed->get<dto::ItemKey::FolderTitle>()) {
      const auto title = folders::title(state, t->key);
      if (!title) co_return tl::unexpected(ApiError::not_found("no such item"));
      StreamTitle out;
      out.key = t->key;
      // NaN, infinity, zero and negative lengths leave the duration at 0, which later code reads
      // as unknown.
      if (title->duration_sec && std::isfinite(*title->duration_sec) && *title->duration_sec > 0) {
        out.duration = *title->duration_sec;
      }
      if (title->video && !title->video->codec.empty()) out.codec = title->video->codec;
      out.media_url = folders::media_url(*title);
      // A part the library has not given an address yet is still served by its ids.
      if ((!out.media_url || out.media_url->empty()) && !title->parts.empty()) {
        out.media_url = core::dto::media_path(title->id, title->parts.front().id);
      }
      co_return out;
    }
  }
  auto loading = plex_title_of(state, id);
  auto found = co_await std::move(loading);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  StreamTitle out;
  out.key = "plex-" + found->key;
  // An upstream title carries a record just like a Plex one, so this flag is what keeps
  // copy_playlist_route from sending it to Plex's transcoder.
  out.upstream = platform::title::remote_source(found->key) == platform::TitleSource::Jellyfin;
  out.duration = plex_duration(found->title);
  if (const auto video = plex::map::video_info(found->title); video && !video->codec.empty()) {
    out.codec = video->codec;
  }
  // Moved last, because the duration and codec above are read from this title.
  out.record = std::move(found->title);
  co_return out;
}

// The first parameter named audio decides, in whatever letter case: "audio=x&audio=2" gives 0, and
// so does a query without one.
std::uint64_t audio_number(const QueryMap& query) {
  for (const auto& [name, value] : query.pairs()) {
    if (!core::ascii::iequals(name, "audio")) continue;
    const auto n = core::num::parse_u64(value);
    return n ? *n : 0;
  }
  return 0;
}

std::optional<std::string_view> first_param(const QueryMap& query, std::string_view wanted) {
  for (const auto& [name, value] : query.pairs()) {
    if (core::ascii::iequals(name, wanted)) return std::string_view(value);
  }
  return std::nullopt;
}

// Gives nothing when the roots are unresolved or the cache root is empty, since the folder would
// then not sit under a cache; rung_file turns that into an error.
std::optional<fs::path> rung_folder(const api::ApiState& state) {
  const auto roots = state.resolved_roots();
  if (!roots || roots->cache.empty()) return std::nullopt;
  return roots->cache / api::enhanced::kProcessorStreams;
}

ApiError rung_error(const cs::ProcessorError& error) {
  switch (error.kind) {
    case cs::ProcessorErrorKind::Busy:
      return {ErrorCode::NotReady, "this PC is converting too much already"};
    case cs::ProcessorErrorKind::NoSuchSegment:
      return no_segment();
    case cs::ProcessorErrorKind::NotReady:
      return {ErrorCode::NotReady, "not converted yet"};
    case cs::ProcessorErrorKind::NoEncoder:
    case cs::ProcessorErrorKind::Failed:
      break;
  }
  return {ErrorCode::Internal, "the sound could not be converted"};
}

// No segment means init.mp4. run_folder first supplies a folder for the source, then wait_segment
// supplies the bytes of the named file in it. The source is held by reference across both waits,
// so the caller must keep it alive until this finishes.
asio::awaitable<tl::expected<std::string, ApiError>> rung_file(
    const api::ApiState& state, const cs::ProcessorSource& source,
    std::optional<std::uint32_t> segment) {
  const auto folder = rung_folder(state);
  if (!state.cpu_streams || !folder) {
    co_return tl::unexpected(ApiError(ErrorCode::Internal, "the sound could not be converted"));
  }
  const std::string name = segment ? std::to_string(*segment) + ".m4s" : std::string("init.mp4");
  // The last argument tells a request for init.mp4 apart from one for segment 0, since both pass 0
  // as the number.
  auto finding = api::enhanced::run_folder(*state.cpu_streams, api::plex::ffmpeg_path(state),
                                           api::plex::ffprobe_path(state),
                                           *folder, source, segment.value_or(0), !segment);
  auto dir = co_await std::move(finding);
  if (!dir) co_return tl::unexpected(rung_error(dir.error()));
  auto waiting = state.cpu_streams->wait_segment(*dir, name, source.item);
  auto bytes = co_await std::move(waiting);
  if (!bytes) co_return tl::unexpected(rung_error(bytes.error()));
  co_return std::move(*bytes);
}

}  // namespace

// Two levels of optional keep three outcomes apart: outer empty is a bad name, inner empty is
// init.mp4, and a number is a media segment. "7.m4s" gives 7, while ".m4s" and "7.mp4" are
// refused.
std::optional<std::optional<std::uint32_t>> segment_name(std::string_view file) {
  if (file == "init.mp4") return std::optional<std::uint32_t>{};
  if (!file.ends_with(".m4s")) return std::nullopt;
  const auto number = file.substr(0, file.size() - 4);
  const auto digits = number.starts_with('+') ? number.substr(1) : number;
  // The digits are checked without a leading plus, so "++7.m4s" fails here; the parse below
  // receives the text with its sign.
  if (digits.empty() || !core::ascii::all_digits(digits)) return std::nullopt;
  const auto n = core::num::parse_u32(number);
  if (!n) return std::nullopt;
  return std::optional<std::uint32_t>(*n);
}

// Callers paste the text unescaped into a Plex path, so slash, question mark, ampersand and
// percent sign are refused, as is "..". Empty text fails too, which is how a missing parameter
// shows up in transcode_file.
bool plain_name(std::string_view text) noexcept {
  if (text.empty() || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return core::ascii::is_letter(c) || core::ascii::is_digit(c) || c == '-' || c == '.' ||
           c == '_';
  });
}

asio::awaitable<http::Response> video_file(const api::ApiState& state, http::Request& req) {
  auto resolving = stream_title(state, std::string(req.param("id").value_or("")));
  auto title = co_await std::move(resolving);
  if (!title) co_return std::move(title.error()).into_response();
  if (!title->record) {
    if (!title->media_url) co_return ApiError::not_found("this title has no file").into_response();
    auto moved = redirect(*title->media_url);
    if (!moved) co_return std::move(moved.error()).into_response();
    co_return std::move(*moved);
  }
  const plex::Part* part = title->first_part();
  if (part == nullptr) {
    co_return ApiError::not_found("Plex has no file for this title").into_response();
  }
  if (!state.plex) {
    co_return api::plex::plex_error(plex::PlexError::not_linked()).into_response();
  }
  // HEAD is passed on as HEAD and gets no body below, though the length headers are still copied.
  const bool head = req.method == http::Method::Head;
  std::optional<std::string> range;
  // The client's range goes to Plex unchanged, and copying the status below lets a 206 partial
  // answer arrive as one.
  if (const auto r = req.headers.get("range")) range = std::string(*r);
  auto fetching = state.plex->fetch(head ? "HEAD" : "GET", part->key, std::move(range));
  auto answer = co_await std::move(fetching);
  if (!answer) co_return api::plex::plex_error(answer.error()).into_response();
  try {
    http::Response res;
    res.status = answer->status;
    res.headers.set("accept-ranges", "bytes");
    for (const char* name : {"content-type", "content-length", "content-range"}) {
      if (const auto v = answer->header(name)) res.headers.set(name, std::string(*v));
    }
    if (!head) {
      // The length is read from the headers before the body is moved into the relay.
      const auto length = api::plex::content_length(answer->header("content-length"));
      res.body = http::Body::stream(api::plex::relay_body(std::move(answer->body), length));
    }
    co_return res;
  } catch (const std::exception&) {
    co_return unbuilt().into_response();
  }
}

asio::awaitable<http::Response> copy_playlist_route(const api::ApiState& state,
                                                    http::Request& req) {
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  const std::uint64_t audio = audio_number(*query);
  auto resolving = stream_title(state, std::string(req.param("id").value_or("")));
  auto title = co_await std::move(resolving);
  if (!title) co_return std::move(title.error()).into_response();
  // Plex's own transcoder copies H.264 for Plex titles; an upstream title has no such server.
  const bool h264 = title->codec && core::ascii::iequals(*title->codec, "h264");
  // An unknown codec counts as not H.264, so such a title takes the playlist built here.
  if (title->record && !title->upstream && h264) {
    const auto session = first_param(*query, "session");
    if (!session || !plain_name(*session)) {
      co_return ApiError(ErrorCode::BadRequest, "no session").into_response();
    }
    // stream_title puts "plex-" before the key of each title that has a record, so five characters
    // go: "plex-123" becomes "123". It completes an encoded /library/metadata/123, encoded because
    // it is the value of the path parameter.
    const std::string key = title->key.substr(5);
    std::string path = "/video/:/transcode/universal/start.m3u8?path=%2Flibrary%2Fmetadata%2F";
    path += key;
    path +=
        "&protocol=hls&directPlay=0&directStream=1&directStreamAudio=0&videoQuality=100"
        "&maxVideoBitrate=200000&mediaIndex=0&partIndex=0&offset=0&location=lan&subtitles=none"
        "&session=";
    path += *session;
    path += "&X-Plex-Session-Identifier=";
    path += *session;
    path += "&X-Plex-Platform=Chrome&X-Plex-Device=Windows";
    co_return co_await plex_relay(state, std::move(path));
  }
  // Checked here so that a title without a file fails now, not after a playlist has been handed
  // out.
  if (title->record && title->first_part() == nullptr) {
    co_return ApiError::not_found("Plex has no file for this title").into_response();
  }
  auto answer = copy_stream_playlist(audio, title->duration);
  if (!answer) co_return std::move(answer.error()).into_response();
  co_return std::move(*answer);
}

asio::awaitable<http::Response> transcode_file(const api::ApiState& state, http::Request& req) {
  const std::string_view session = req.param("session").value_or("");
  const std::string_view file = req.param("file").value_or("");
  if (!plain_name(session) || !plain_name(file)) {
    co_return ApiError(ErrorCode::BadRequest, "malformed address").into_response();
  }
  // No title is looked up on this route; the session and file name alone make the address.
  std::string path = "/video/:/transcode/universal/session/";
  path += session;
  path += "/base/";
  path += file;
  co_return co_await plex_relay(state, std::move(path));
}

asio::awaitable<http::Response> copy_segment(const api::ApiState& state, http::Request& req) {
  // The name is tested before the title lookup, so a malformed one costs no call to Plex.
  const auto segment = segment_name(req.param("file").value_or(""));
  if (!segment) co_return no_segment().into_response();
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  auto resolving = stream_title(state, std::string(req.param("id").value_or("")));
  auto title = co_await std::move(resolving);
  if (!title) co_return std::move(title.error()).into_response();

  cs::ProcessorSource source;
  if (title->record) {
    const plex::Part* part = title->first_part();
    if (part == nullptr) {
      co_return ApiError::not_found("Plex has no file for this title").into_response();
    }
    source.input =
        api::plex::ffmpeg_input(state, *title->record, plex::map::part_media_path(*part));
  } else {
    if (!title->media_url) co_return ApiError::not_found("this title has no file").into_response();
    // A folder title is read over loopback HTTP from this machine; its media address supplies the
    // path, so host and port go in front.
    source.input = "http://127.0.0.1:" + std::to_string(api::enhanced::companion_port(state)) +
                   *title->media_url;
  }
  // A segment starting at or past the end does not exist. With 30 seconds, segments 0, 1 and 2
  // start at 0, 12 and 24 and pass, while 3 would start at 36 and is refused. init.mp4 has no
  // number and skips the test. Casting before multiplying keeps large numbers from wrapping in 32
  // bits.
  if (*segment && title->duration > 0 &&
      static_cast<double>(**segment) * kSegmentSec >= title->duration) {
    co_return no_segment().into_response();
  }
  const std::uint64_t audio = audio_number(*query);
  source.item = "original-" + title->key;
  // Capped, not cut to 32 bits: 4294967296 becomes 4294967295, where a bare cast would turn it
  // into track 0.
  source.audio = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(audio, std::numeric_limits<std::uint32_t>::max()));
  source.copy = true;
  source.hevc = title->codec && core::ascii::iequals(*title->codec, "hevc");
  source.duration = title->duration;

  auto making = rung_file(state, source, *segment);
  auto bytes = co_await std::move(making);
  if (!bytes) co_return std::move(bytes.error()).into_response();
  try {
    co_return http::Response::with_body(200, "video/mp4", std::move(*bytes));
  } catch (const std::exception&) {
    co_return unbuilt().into_response();
  }
}

asio::awaitable<http::Response> media_segments(const api::ApiState& state, http::Request& req) {
  const std::string id(req.param("id").value_or(""));
  // Folder ids are answered with an empty list before the lookup through plex_item. An id that
  // does not parse is not refused here; it goes on to item_key, whose error becomes the response.
  if (const auto parsed = dto::parse_id(id)) {
    if (parsed->get<dto::ItemKey::FolderTitle>() != nullptr ||
        parsed->get<dto::ItemKey::FolderShow>() != nullptr ||
        parsed->get<dto::ItemKey::FolderSeason>() != nullptr) {
      co_return json_answer(dto::query_result({}, 0, 0));
    }
  }
  auto key = item_key(id);
  if (!key) co_return std::move(key.error()).into_response();
  const auto* item = key->get<dto::ItemKey::Item>();
  if (item == nullptr) co_return ApiError::not_found("no such item").into_response();
  auto loading = plex_item(state, item->key);
  auto record = co_await std::move(loading);
  if (!record) co_return std::move(record.error()).into_response();
  co_return json_answer(dto::segments(*record));
}

}  // namespace keel::server::jellyfin
