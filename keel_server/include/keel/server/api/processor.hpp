#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/api/router.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/platform/cpu_stream.hpp"
#include "keel/transport/http/message.hpp"

/// The processor road of the enhanced-stream routes: a request with "cpu=1" is served from an
/// FFmpeg run on this computer instead of the enhancer worker.
namespace keel::server::api::enhanced {

using platform::cpu_stream::ProcessorError;
using platform::cpu_stream::ProcessorSource;

/// The folder of the processor runs below the cache folder.
inline constexpr std::string_view kProcessorStreams = "processor-streams";

/// What FFmpeg is to read for `item` (the raw item text, slot suffix allowed) at the rung the
/// query of `request_uri` names ("maxh", "abr", "audio", "src=pq"): a library title's media
/// route on this server, or a Plex title's part (its own file when it is on this computer, else
/// this server's part route). 400 "malformed rung", 400 "malformed item id", 404 "no such
/// item", 404 "this title has no file", 404 "Plex has no such title", 404 "Plex has no file
/// for this title", the mapped Plex errors. Height and rate are clamped to what a run accepts.
boost::asio::awaitable<tl::expected<ProcessorSource, ApiError>> processor_source(
    const ApiState& state, std::string_view item, std::string_view request_uri);

/// How far both roads move the pictures of `item` back onto their frame slots
/// (`core::frame_slot::first_slot_shift`), read from the file the processor road reads
/// (`CpuStreams::picture_shift`); 0 when the title or its file cannot be read.
boost::asio::awaitable<double> picture_shift(const ApiState& state, std::string_view item);

/// The answer for "init.mp4" (`segment` absent) or media segment `segment` of the processor
/// stream: reuses the run that makes it or starts one, waits for the file, and answers
/// 200 "video/mp4" (no body for HEAD), or the error of the source, 404 "no such segment", or
/// the answer of the run's failure.
boost::asio::awaitable<tl::expected<transport::http::Response, ApiError>> processor_file(
    const ApiState& state, std::string_view item, std::string_view request_uri,
    transport::http::Method method, std::optional<std::uint32_t> segment);

/// The folder of the run that makes media segment `n` of `source` (with `init`: its
/// "init.mp4", a new run starting at `n`): a matching run that has the file or will make it
/// soon (running, and `n` past its last finished segment by at most 4), preferring the one
/// whose reader `n` continues; else a run started at `n` (`CpuStreams::start_rung` says which
/// runs of the item give way). The request becomes a read head of the run. Holds the table's
/// lock for the look and the start.
boost::asio::awaitable<tl::expected<std::filesystem::path, ProcessorError>> run_folder(
    platform::cpu_stream::CpuStreams& streams, std::filesystem::path ffmpeg,
    std::filesystem::path ffprobe, std::filesystem::path folder, const ProcessorSource& source,
    std::uint32_t n, bool init);

/// The client's answer to a processor failure.
ApiError processor_error(const ProcessorError& error);

/// The media playlist of a processor stream: the encoded playlist of the title's duration,
/// with the client's query after every address so that the segments stay on this road.
boost::asio::awaitable<tl::expected<transport::http::Response, ApiError>> processor_playlist(
    const ApiState& state, std::string_view item, std::string_view request_uri,
    transport::http::Method method);

/// Which enhanced-stream route a handler serves.
enum class StreamRoute { Index, Init, Segment };

/// A handler that takes the processor road for "cpu=1" and hands every other request to
/// `worker_road`.
Handler processor_road(StreamRoute route, Handler worker_road);

}  // namespace keel::server::api::enhanced
