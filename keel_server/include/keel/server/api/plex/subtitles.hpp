#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/server/api/error.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/transport/http/message.hpp"

/// The text subtitles of Plex, upstream Jellyfin and library titles as WebVTT or ASS, made
/// once with ffmpeg and then served from the Plex hub's cache.
namespace keel::server::api::plex {

/// The text of track `index` of the title `id` (a Plex rating key, "jf_" and 32 hex digits, or
/// a library item id "i_..."). From the cache when it is there; else, holding the title's
/// subtitle lock, one pass over the file (embedded tracks) or one conversion (sidecars and
/// tracks the pass did not give). Only successes are cached. The caller keeps `state` alive
/// until the call ends.
boost::asio::awaitable<tl::expected<std::shared_ptr<const std::string>, ApiError>> subtitle_text(
    const ApiState& state, std::string id, std::uint64_t index, SubtitleFormat format);

/// The tracks that a background pass should warm: the first embedded text track that neither
/// plain text tracks nor ASS tracks already account for (the skip list applies to titles whose
/// first version has exactly one part). None when nothing is left to warm.
std::optional<std::uint32_t> track_to_warm(const server::plex::Metadata& title);

/// Starts, on `executor`, one detached pass for the title in the ASS format unless its text is
/// cached already; returns at once. The task keeps its own copy of the state's handles.
void warm_subtitles(const ApiState& state, const server::plex::Metadata& title,
                    const boost::asio::any_io_executor& executor);

/// The track number of the route: an unsigned 64-bit decimal ("+" accepted) with ".vtt"
/// removed once from its end; else 400 bad_request "malformed subtitle number".
tl::expected<std::uint64_t, ApiError> subtitle_number(std::string_view text);

/// The ffmpeg input format of a sidecar by its Plex codec: "srt", "ass", "webvtt" or none.
std::optional<std::string> sidecar_input_format(std::string_view codec);

/// GET /v1/plex/items/{id}/subtitles/{index}: the track as WebVTT ("text/vtt;
/// charset=utf-8", cacheable for an hour).
boost::asio::awaitable<transport::http::Response> subtitles(const ApiState& state,
                                                            transport::http::Request& req);

}  // namespace keel::server::api::plex
