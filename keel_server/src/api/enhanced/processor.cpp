/*
 * Serves enhanced streams that this computer converts itself: a playlist, an init file and
 * numbered segments of four seconds. A request is first turned into a ProcessorSource, from the
 * rung in its query and the title's input, length and PQ-ness found through Plex or the library.
 * run_folder then picks a running conversion that can deliver the segment or starts one, and
 * processor_file waits in that run's folder for the file. The table of runs is shared by all
 * requests and is used only while its lock is held. processor_road chooses per request between
 * this path and the worker path.
 */
#include "keel/server/api/processor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/num.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/outside_folders.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/api/subtitle_hls.hpp"
#include "keel/server/enhancer/replies.hpp"
#include "keel/server/enhancer/request_helpers.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/paths_keeper.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/map/video.hpp"
#include "keel/server/remote_key.hpp"

namespace keel::server::api::enhanced {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = transport::http;
using platform::cpu_stream::CpuStreams;
using platform::cpu_stream::ProcessorErrorKind;

using SourceResult = tl::expected<ProcessorSource, ApiError>;
using FileResult = tl::expected<http::Response, ApiError>;

ApiError bad_request(std::string text) { return {ErrorCode::BadRequest, std::move(text)}; }
ApiError internal() { return {ErrorCode::Internal, "internal error"}; }

// The result is a view into `uri` and is empty when there is no "?".
std::string_view query_of(std::string_view uri) {
  const auto q = uri.find('?');
  return q == std::string_view::npos ? std::string_view{} : uri.substr(q + 1);
}

/// The first "&"-piece beginning with `prefix`, or none.
std::optional<std::string_view> first_piece(std::string_view query, std::string_view prefix) {
  while (true) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (piece.substr(0, prefix.size()) == prefix) return piece;
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

/// The first segment of a run started for "init.mp4": the first "start=" piece whose value is
/// a finite decimal number, in seconds, divided by 4 (0 below zero); 0 without one.
std::uint64_t init_segment(std::string_view query) {
  while (true) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (piece.substr(0, 6) == "start=") {
      const auto v = core::num::parse_f64(piece.substr(6));
      // A start value that is no finite number does not end the search; a later "start=" piece may
      // still count. For example, "start=x&start=10.5" gives 10.5 / 4 = 2.625, so segment 2.
      if (v && std::isfinite(*v)) {
        if (*v <= 0) return 0;
        // Beyond any u32 segment: refused by the caller as past the end.
        const double seg = std::floor(*v / 4.0);
        return seg >= 4294967296.0 ? std::uint64_t{1} << 32 : static_cast<std::uint64_t>(seg);
      }
    }
    if (amp == std::string_view::npos) return 0;
    query.remove_prefix(amp + 1);
  }
}

/// Whether segment `n` starts at or after the end of a title of `duration` seconds.
bool past_end(std::uint64_t n, double duration) {
  // A length that is not positive counts as unknown and refuses nothing. With a duration of 10,
  // segment 2 starts at 8 and passes, while segment 3 would start at 12 and is past the end.
  return duration > 0 && static_cast<double>(n) * 4.0 >= duration;
}

std::optional<fs::path> streams_folder(const ApiState& state) {
  const auto roots = state.resolved_roots();
  // An empty cache root is refused as well, because appending to an empty path would give a folder
  // relative to the working directory.
  if (!roots || roots->cache.empty()) return std::nullopt;
  return roots->cache / kProcessorStreams;
}

}  // namespace

// Finds the folder of a run that can serve this request, or starts a run. The table lock is held
// from the search through the start, so two requests for the same missing rung cannot both find
// nothing and both start one. For an init request `n` plays no part in the search; it only tells a
// new run where to begin.
asio::awaitable<tl::expected<fs::path, ProcessorError>> run_folder(
    CpuStreams& streams, fs::path ffmpeg, fs::path ffprobe, fs::path folder,
    const ProcessorSource& source, std::uint32_t n, bool init) {
  auto locking = streams.lock_table();
  auto held = co_await std::move(locking);
  auto& runs = streams.runs(held);
  const std::int64_t now = streams.now_ms();
  platform::cpu_stream::Run* found = nullptr;
  if (init) {
    // The first run of the same source will do, wherever it started, since no segment number is
    // compared for an init file.
    auto it = std::find_if(runs.begin(), runs.end(), [&](const platform::cpu_stream::Run& r) {
      return r.source() == source;
    });
    if (it != runs.end()) found = &*it;
  } else {
    // Several runs may make this rung (screens at different places): the one whose reader this
    // request continues first, then any that has the segment or will make it soon.
    bool continues = false;
    for (auto& r : runs) {
      if (r.source() != source) continue;
      std::error_code ec;
      const auto file = r.dir() / (std::to_string(n) + ".m4s");
      const bool made = fs::is_regular_file(fs::symlink_status(file, ec));
      // Before a run has made anything, its first segment stands in for the last one made. A live
      // run that began at 10 and has made nothing covers 10 to 14; once 14 is made, it covers 15
      // to 18.
      const auto last = r.last_made();
      const std::uint64_t top = last.value_or(r.first());
      // A segment the run made and deleted again is not coming back.
      const bool coming = r.alive() && n >= r.first() && n <= top + 4 && (!last || n > *last);
      if (!made && !coming) continue;
      // The first usable run is taken, then replaced at most once, by the first usable run that
      // this reader continues.
      const bool here = r.continued_by(n, now, streams.quiet_ms(r));
      if (found == nullptr || (here && !continues)) {
        found = &r;
        continues = here;
      }
    }
  }
  if (found != nullptr) {
    found->touch(now);
    if (!init) {
      // Old segments are dropped only below the lowest place still needed. With n = 20 and a
      // lowest head of 12, segments before 12 go; with no head reported, or one above 20, the
      // limit is 20.
      const std::int64_t quiet = streams.quiet_ms(*found);
      found->follow(n, now, quiet);
      // Segments another screen of this run still needs stay.
      found->drop_before(std::min(n, found->lowest_head(now, quiet).value_or(n)));
    }
    co_return found->dir();
  }
  // Stays empty for an init request, so start_rung can tell a run started for the init file from
  // one started for segment `n`.
  std::optional<std::uint32_t> asked;
  if (!init) asked = n;
  auto starting = streams.start_rung(held, std::move(ffmpeg), std::move(ffprobe),
                                    std::move(folder), source, n, asked);
  co_return co_await std::move(starting);
}

// Conditions that may pass, and a missing encoder, answer NotReady; a segment that does not exist
// is "not found". Failed leaves the switch and becomes an internal error whose text gives the
// client no details.
ApiError processor_error(const ProcessorError& error) {
  switch (error.kind) {
    case ProcessorErrorKind::NoEncoder:
      return {ErrorCode::NotReady, "this computer has no encoder for this stream"};
    case ProcessorErrorKind::Busy:
      return {ErrorCode::NotReady, "this computer is converting for other screens"};
    case ProcessorErrorKind::NoSuchSegment:
      return ApiError::not_found("no such segment");
    case ProcessorErrorKind::NotReady:
      return {ErrorCode::NotReady, "the segment is not ready yet"};
    case ProcessorErrorKind::Failed:
      break;
  }
  return {ErrorCode::Internal, "the conversion failed"};
}

namespace {
// Declared ahead because processor_source and picture_shift both await it before its definition
// below.
asio::awaitable<SourceResult> titled_source(const ApiState& state, std::string_view id,
                                            ProcessorSource source);
}  // namespace

// Builds the full description of a conversion from the address. Runs are matched by comparing
// these sources, so two requests share a run only when rung, audio choice and title details agree.
asio::awaitable<SourceResult> processor_source(const ApiState& state, std::string_view item,
                                               std::string_view request_uri) {
  const auto query = query_of(request_uri);
  // Both numbers must be there, because they are dereferenced below without another check.
  if (!query_has_number(query, "maxh") || !query_has_number(query, "abr")) {
    co_return tl::unexpected(bad_request("malformed rung"));
  }
  ProcessorSource source;
  namespace cs = platform::cpu_stream;
  // Client numbers are clamped before they reach FFmpeg's arguments.
  source.height = std::clamp(*query_number(query, "maxh"), cs::kMinHeight, cs::kMaxHeight);
  // Clears the lowest bit so that the height is even: 721 becomes 720.
  source.height &= ~1u;
  source.kbps = std::clamp(*query_number(query, "abr"), cs::kMinKbps, cs::kMaxKbps);

  const auto [id, slot] = split_slot(item);
  (void)slot;
  if (query_has_number(query, "audio")) source.audio = query_number(query, "audio");
  const auto src = first_piece(query, "src=");
  // The whole piece must equal "src=pq", and only the first piece that begins with "src=" is
  // looked at.
  source.pq = src && *src == "src=pq";
  // The id is stored without its slot, so the same title asked for through different slots gives
  // the same source.
  source.item = std::string(id);
  auto titling = titled_source(state, id, std::move(source));
  co_return co_await std::move(titling);
}

// Gives 0.0, meaning no shift, when the title cannot be resolved, when there are no CPU streams,
// or when the input is not acceptable. The caller therefore cannot tell a failure from a true
// zero.
asio::awaitable<double> picture_shift(const ApiState& state, std::string_view item) {
  const auto [id, slot] = split_slot(item);
  (void)slot;
  auto titling = titled_source(state, id, ProcessorSource{});
  const auto source = co_await std::move(titling);
  if (!source || !state.cpu_streams || !platform::cpu_stream::acceptable_input(source->input)) {
    co_return 0.0;
  }
  auto shifting = state.cpu_streams->picture_shift(plex::ffprobe_path(state), source->input);
  co_return co_await std::move(shifting);
}

namespace {

// `source` with the title's input, length and PQ-ness.
asio::awaitable<SourceResult> titled_source(const ApiState& state, std::string_view id,
                                            ProcessorSource source) {
  if (id.substr(0, 5) == "plex-") {
    // The text after the five characters of "plex-" is the remote key; other ids are looked up in
    // the local library further down.
    auto key = RemoteKey::parse(id.substr(5));
    if (!key) co_return tl::unexpected(bad_request("malformed item id"));
    if (!state.plex)
      co_return tl::unexpected(plex::plex_error(server::plex::PlexError::not_linked()));
    auto loading = state.plex->metadata(std::move(*key));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return tl::unexpected(plex::plex_error(loaded.error()));
    if (!*loaded) co_return tl::unexpected(ApiError::not_found("Plex has no such title"));
    const server::plex::Metadata& title = **loaded;
    // A PQ source is tone-mapped whatever link it was asked by.
    if (subtitle_hls::pq_title(title)) source.pq = true;
    const server::plex::Part* part = server::plex::map::first_part(title);
    if (part == nullptr) {
      co_return tl::unexpected(ApiError::not_found("Plex has no file for this title"));
    }
    // The part's own file when it is on this computer, else this server's part route.
    source.input = plex::ffmpeg_input(state, title, server::plex::map::part_media_path(*part));
    // The part's own length goes before the title's. Milliseconds become seconds, so 5400500 gives
    // 5400.5; a missing or zero length leaves the duration as it came in.
    const std::optional<std::uint64_t> ms = part->duration ? part->duration : title.duration;
    if (ms && *ms > 0) source.duration = static_cast<double>(*ms) / 1000.0;
    co_return source;
  }

  if (!state.library) co_return tl::unexpected(internal());
  const auto snapshot = state.library->snapshot();
  const auto parsed = core::dto::ItemId::parse(id);
  if (!parsed) co_return tl::unexpected(bad_request("malformed item id"));
  // A missing snapshot ends as "no such item" too, which is why the snapshot can be dereferenced
  // once a record has been found.
  const core::dto::ItemRecord* record = snapshot ? snapshot->item(*parsed) : nullptr;
  if (!record) co_return tl::unexpected(ApiError::not_found("no such item"));
  if (record->parts.empty())
    co_return tl::unexpected(ApiError::not_found("this title has no file"));
  // This can only switch PQ on; a request that already asked for it keeps it for any title.
  if (record->video && record->video->hdr == core::dto::HdrFormat::Hdr10) source.pq = true;
  // Only the first part is converted, also for a title with several.
  const auto& part = record->parts.front();
  // The stream reads the title through this server's media route: refused here, the playlist
  // says so as its segments would.
  if (auto refused = outside_folders(state, *snapshot, part.id)) {
    co_return tl::unexpected(std::move(*refused));
  }
  const std::string media =
      part.media_path.empty() ? core::dto::media_path(record->id, part.id) : part.media_path.str();
  // FFmpeg reads the file over loopback from this server's own port, not from the disk path. A
  // part without a media path of its own gets one built from the item and part ids.
  source.input = "http://127.0.0.1:" + std::to_string(companion_port(state)) + media;
  if (record->duration_sec && std::isfinite(*record->duration_sec) && *record->duration_sec > 0) {
    source.duration = *record->duration_sec;
  }
  co_return source;
}

}  // namespace

// Without a segment number this serves init.mp4, and the "start=" value then decides where a new
// run would begin. The steps are: resolve the source, check the number, find or start a run, wait
// for the file.
asio::awaitable<FileResult> processor_file(const ApiState& state, std::string_view item,
                                           std::string_view request_uri, http::Method method,
                                           std::optional<std::uint32_t> segment) {
  auto resolving = processor_source(state, item, request_uri);
  auto source = co_await std::move(resolving);
  if (!source) co_return tl::unexpected(std::move(source.error()));

  std::uint64_t first = segment ? *segment : init_segment(query_of(request_uri));
  // Checked while still 64 bits wide; the narrowing below would turn 4294967296 into segment 0.
  if (past_end(first, source->duration) || first > std::numeric_limits<std::uint32_t>::max()) {
    co_return tl::unexpected(ApiError::not_found("no such segment"));
  }
  const auto n = static_cast<std::uint32_t>(first);
  const auto folder = streams_folder(state);
  if (!state.cpu_streams || !folder) co_return tl::unexpected(internal());
  const fs::path ffmpeg = plex::ffmpeg_path(state);
  CpuStreams& streams = *state.cpu_streams;
  const std::string name = segment ? std::to_string(n) + ".m4s" : std::string("init.mp4");

  auto finding =
      run_folder(streams, ffmpeg, plex::ffprobe_path(state), *folder, *source, n, !segment);
  auto dir = co_await std::move(finding);
  if (!dir) co_return tl::unexpected(processor_error(dir.error()));
  // run_folder has finished by now and its hold on the run table went with its frame, so a long
  // wait here does not keep that hold.
  auto waiting = streams.wait_segment(*dir, name, source->item);
  auto bytes = co_await std::move(waiting);
  if (!bytes) co_return tl::unexpected(processor_error(bytes.error()));
  co_return processor_reply(method, std::move(*bytes));
}

// Needs only the source's duration and starts no conversion; that happens when a segment or the
// init file is asked for.
asio::awaitable<FileResult> processor_playlist(const ApiState& state, std::string_view item,
                                               std::string_view request_uri, http::Method method) {
  auto resolving = processor_source(state, item, request_uri);
  auto source = co_await std::move(resolving);
  if (!source) co_return tl::unexpected(std::move(source.error()));
  // The query goes after every address; a quote would end the map line's attribute.
  auto suffix = with_query("", request_uri);
  if (!suffix || suffix->find('"') != std::string::npos) {
    co_return tl::unexpected(bad_request("malformed query string"));
  }
  std::string text = platform::cpu_stream::playlist(source->duration, *suffix);
  try {
    http::Response res;
    res.headers.add("Content-Type", "application/vnd.apple.mpegurl");
    // Set for HEAD as well, and measured before the text is moved into the body.
    res.headers.add("Content-Length", std::to_string(text.size()));
    if (method != http::Method::Head) res.body = http::Body::text(std::move(text));
    co_return res;
  } catch (const std::exception&) {
    co_return tl::unexpected(ApiError(ErrorCode::Internal, "response could not be built"));
  }
}

namespace {

asio::awaitable<http::Response> serve_processor(StreamRoute route, const ApiState& state,
                                                http::Request& req) {
  // Copied into this frame because the coroutines below take views of it and use them after they
  // have been suspended.
  const std::string item(req.param("item_id").value_or(""));
  FileResult out = tl::unexpected(internal());
  if (route == StreamRoute::Index) {
    auto task = processor_playlist(state, item, req.target, req.method);
    out = co_await std::move(task);
  } else if (route == StreamRoute::Init) {
    auto task = processor_file(state, item, req.target, req.method, std::nullopt);
    out = co_await std::move(task);
  } else {
    // The number is parsed before any source is looked up, so a malformed one costs no Plex or
    // library access.
    auto n = parse_segment(req.param("segment").value_or(""));
    if (!n) co_return std::move(n.error()).into_response();
    auto task = processor_file(state, item, req.target, req.method, *n);
    out = co_await std::move(task);
  }
  if (!out) co_return std::move(out.error()).into_response();
  co_return std::move(*out);
}

}  // namespace

Handler processor_road(StreamRoute route, Handler worker_road) {
  // The lambda is not a coroutine itself; it hands back the awaitable of whichever path the
  // request's target selects.
  return [route, worker_road = std::move(worker_road)](
             const ApiState& state, http::Request& req) -> asio::awaitable<http::Response> {
    if (!on_processor(req.target)) return worker_road(state, req);
    return serve_processor(route, state, req);
  };
}

}  // namespace keel::server::api::enhanced
