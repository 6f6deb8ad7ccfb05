/*
 * Finds the text of one subtitle track in a wanted format, for Plex titles and for titles of the
 * local library, and serves it over HTTP as WebVTT. subtitle_text does the main work: it checks
 * the id, looks in the cache, takes the title's lock, looks again, and only then loads the title
 * and runs ffmpeg. Embedded tracks are first extracted all together and converted singly if that
 * did not yield the wanted one, while sidecar files are read whole and piped in. warm_subtitles
 * sends a background request down the same path, so that a later one can be answered from the
 * cache.
 */
#include "keel/server/api/plex/subtitles.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>
#include <variant>

#include "keel/core/dto/ids.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/num.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/key.hpp"
#include "keel/server/api/subtitles.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/map/tracks.hpp"

namespace keel::server::api::plex {

namespace asio = boost::asio;
namespace map = server::plex::map;
namespace http = transport::http;
using server::plex::Metadata;
using Text = std::shared_ptr<const std::string>;
using TextResult = tl::expected<Text, ApiError>;

namespace {

constexpr std::string_view kSidecar = "sidecar:";

ApiError no_text_track() { return ApiError::not_found("no text subtitles with that number"); }

// A library title in the Plex shape: its first part's sidecar files as subtitle streams keyed
// "sidecar:" + number. The file's own embedded tracks are left out: a library title's
// embedded text is never converted here, and the sidecars keep their numbers.
Metadata library_title(const core::dto::ItemRecord& item) {
  Metadata m;
  m.rating_key = item.id.text();
  m.type = "movie";
  m.title = item.title;
  // A title without parts is returned with no media at all, so it offers no subtitle streams.
  if (item.parts.empty()) return m;
  server::plex::Part part;
  for (const auto& sub : item.parts.front().subtitles) {
    server::plex::Stream s;
    s.stream_type = server::plex::Stream::kSubtitle;
    s.key = std::string(kSidecar) + std::to_string(sub.index);
    s.codec = sub.format;
    s.language_code = sub.language;
    part.streams.push_back(std::move(s));
  }
  m.media.emplace_back();
  m.media.front().parts.push_back(std::move(part));
  return m;
}

// For an srt sidecar ffmpeg gets "-f srt", the pipe whitelist, "-i pipe:0" and "-map 0:s:0", and
// convert_subtitle adds the output side. The -f comes before -i because there it names the input
// format; for an unknown codec it is left out and ffmpeg detects the format from the bytes.
asio::awaitable<TextResult> convert_sidecar(const std::filesystem::path& ffmpeg,
                                            const map::SidecarSubtitle& sidecar, std::string bytes,
                                            SubtitleFormat format) {
  std::vector<std::string> args;
  if (auto f = sidecar_input_format(sidecar.codec)) args = {"-f", *f};
  for (auto& a : input_args("pipe:0")) args.push_back(std::move(a));
  args.insert(args.end(), {"-map", "0:s:0"});
  co_return co_await convert_subtitle(ffmpeg, std::move(args), std::move(bytes), format);
}

}  // namespace

// Maps the codec spellings to ffmpeg's input format names; ssa goes through the ass reader.
// nullopt means no format is forced, not that the sidecar is refused.
std::optional<std::string> sidecar_input_format(std::string_view codec) {
  if (codec == "subrip" || codec == "srt") return "srt";
  if (codec == "ass" || codec == "ssa") return "ass";
  if (codec == "webvtt" || codec == "vtt") return "webvtt";
  return std::nullopt;
}

// Accepts the number with or without the file ending, so "3.vtt" and "3" both give 3. Whether such
// a track exists is decided later, in subtitle_text.
tl::expected<std::uint64_t, ApiError> subtitle_number(std::string_view text) {
  if (text.ends_with(".vtt")) text.remove_suffix(4);
  auto n = core::num::parse_u64(text);
  if (!n) return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed subtitle number"));
  return *n;
}

asio::awaitable<TextResult> subtitle_text(const ApiState& state, std::string id,
                                          std::uint64_t index, SubtitleFormat format) {
  if (!state.plex) {
    co_return tl::unexpected(ApiError(ErrorCode::Internal, "the Plex source is not available"));
  }
  // Ids name cache entries and locks and reach Plex paths: only the three known forms pass.
  const bool library_id = id.size() >= 2 && id.starts_with("i_");
  std::optional<RemoteKey> remote;
  if (!library_id) {
    auto checked = valid_key(id);
    if (!checked) co_return tl::unexpected(std::move(checked.error()));
    remote = std::move(*checked);
  }
  const auto hub = state.plex;
  const std::string key = subtitle_cache_key(id, format);
  // A cached text is returned before the lock is taken, so it does not wait for an extraction of
  // the same title.
  if (auto text = hub->facts().cached_subtitle(key, index)) co_return text;

  // One extraction per title at a time; whoever waited finds its predecessor's work.
  auto mutex = hub->facts().subtitle_lock(id);
  auto guard = co_await mutex->lock();
  if (auto text = hub->facts().cached_subtitle(key, index)) co_return text;

  Metadata title;
  // Declared out here because the sidecar branch below still passes the snapshot on, together with
  // the part id and subtitle number taken from it.
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot;
  std::optional<core::dto::ItemRecord> item;
  if (library_id) {
    if (!state.library) co_return tl::unexpected(ApiError::not_found("no such title"));
    snapshot = state.library->snapshot();
    const auto parsed = core::dto::ItemId::parse(id);
    const core::dto::ItemRecord* found = parsed ? snapshot->item(*parsed) : nullptr;
    if (found == nullptr) co_return tl::unexpected(ApiError::not_found("no such title"));
    // Copied out of the snapshot; from here on, a filled item also marks the title as one from the
    // library.
    item = *found;
    title = library_title(*item);
  } else {
    auto loaded = co_await hub->metadata(*remote);
    if (!loaded) co_return tl::unexpected(plex_error(loaded.error()));
    if (!*loaded) co_return tl::unexpected(ApiError::not_found("Plex has no such title"));
    title = std::move(**loaded);
  }

  const auto source = map::subtitle_source(title, static_cast<std::size_t>(index));
  if (!source) co_return tl::unexpected(no_text_track());
  const auto ffmpeg = ffmpeg_path(state);

  // Both branches below either replace this value or return early.
  TextResult made = tl::unexpected(ApiError(ErrorCode::Internal, "ffmpeg failed"));
  if (const auto* embedded = std::get_if<map::EmbeddedSubtitle>(&*source)) {
    // library_title lists sidecars only, so a library title is refused here rather than having its
    // embedded text converted.
    if (item) co_return tl::unexpected(no_text_track());
    const std::string input = ffmpeg_input(state, title, embedded->media_path);
    const bool passed = co_await extract_embedded(state, ffmpeg, id, title, input);
    // A successful pass may still have skipped this track, so the cache decides. If the text is
    // not there, or the pass failed, the one track is converted by itself, and its error is what
    // the client sees.
    if (passed) {
      if (auto text = hub->facts().cached_subtitle(key, index)) co_return text;
    }
    auto args = input_args(input);
    args.insert(args.end(), {"-map", "0:s:" + std::to_string(embedded->ordinal)});
    made = co_await convert_subtitle(ffmpeg, std::move(args), std::nullopt, format);
  } else {
    const auto& sidecar = std::get<map::SidecarSubtitle>(*source);
    std::string bytes;
    // The key "sidecar:3" made by library_title leads back to subtitle 3 of the item's first part,
    // read through the library. Any other sidecar key is a Plex path and is fetched from the hub.
    if (item && sidecar.key.starts_with(kSidecar)) {
      if (item->parts.empty()) co_return tl::unexpected(ApiError::not_found("no such title"));
      auto number = core::num::parse_u32(std::string_view(sidecar.key).substr(kSidecar.size()));
      if (!number) co_return tl::unexpected(ApiError::not_found("no such subtitle"));
      auto env = media::FileEnv::of(state);
      if (!env) co_return tl::unexpected(ApiError(ErrorCode::Internal, "internal error"));
      auto file = co_await subtitles::subtitle_file(snapshot, std::move(*env),
                                                    item->parts.front().id, *number);
      if (!file) co_return tl::unexpected(std::move(file.error()));
      bytes.assign(file->content.begin(), file->content.end());
    } else {
      auto answer = co_await hub->fetch("GET", sidecar.key);
      if (!answer) co_return tl::unexpected(plex_error(answer.error()));
      auto body = co_await server::plex::PlexHub::read_body(std::move(*answer));
      if (!body) co_return tl::unexpected(plex_error(body.error()));
      bytes = std::move(*body);
    }
    made = co_await convert_sidecar(ffmpeg, sidecar, std::move(bytes), format);
  }
  // Failures are not cached, so the next request tries again. A success is stored while the lock
  // is still held, which lets a waiting request find it in its second look.
  if (!made) co_return made;
  hub->facts().cache_subtitle(key, index, *made);
  co_return made;
}

// Returns the first embedded text track that is not on the skip list. The list is filled only when
// the first media has exactly one part: text tracks other than ass and ssa go on it, as do the
// tracks map::ass_tracks reports. With an embedded srt at 2 and an ass track at 3 that ass_tracks
// does not report, the answer is 3; with two parts nothing is skipped and it is 2.
std::optional<std::uint32_t> track_to_warm(const Metadata& title) {
  std::vector<std::uint32_t> skip;
  if (!title.media.empty() && title.media.front().parts.size() == 1) {
    for (const auto& t : map::subtitle_tracks(title)) {
      if (t.text && t.codec != "ass" && t.codec != "ssa") skip.push_back(t.index);
    }
    for (auto i : map::ass_tracks(title)) skip.push_back(i);
  }
  for (const auto& [index, ordinal] : map::embedded_text_tracks(title)) {
    if (std::find(skip.begin(), skip.end(), index) == skip.end()) return index;
  }
  return std::nullopt;
}

// Asking for one track is enough to fill the cache for the title's other embedded text tracks too,
// because subtitle_text extracts them in one pass.
void warm_subtitles(const ApiState& state, const Metadata& title,
                    const asio::any_io_executor& executor) {
  const auto index = track_to_warm(title);
  if (!index || !state.plex) return;
  if (state.plex->facts().cached_subtitle(subtitle_cache_key(title.rating_key, SubtitleFormat::Ass),
                                          *index)) {
    return;
  }
  // The detached task can outlive the caller's reference, so it owns a copy of the state. The
  // lambda captures nothing and takes its values as parameters, which are kept in the coroutine
  // frame after the lambda itself is gone.
  auto shared = std::make_shared<const ApiState>(state);
  auto task = [](std::shared_ptr<const ApiState> s, std::string id,
                 std::uint32_t i) -> asio::awaitable<void> {
    auto text = co_await subtitle_text(*s, std::move(id), i, SubtitleFormat::Ass);
    (void)text;
  };
  asio::co_spawn(executor, task(std::move(shared), title.rating_key, *index), asio::detached);
}

asio::awaitable<http::Response> subtitles(const ApiState& state, http::Request& req) {
  auto id = valid_key(req.param("id").value_or(""));
  if (!id) co_return std::move(id.error()).into_response();
  auto index = subtitle_number(req.param("index").value_or(""));
  if (!index) co_return std::move(index.error()).into_response();
  auto text = co_await subtitle_text(state, id->text(), *index, SubtitleFormat::WebVtt);
  if (!text) co_return std::move(text.error()).into_response();
  // The cached text is shared and const, so the response gets its own copy. Clients may reuse the
  // answer for an hour.
  auto res = http::Response::with_body(200, "text/vtt; charset=utf-8", std::string(**text));
  res.headers.set("Cache-Control", "max-age=3600");
  co_return res;
}

}  // namespace keel::server::api::plex
