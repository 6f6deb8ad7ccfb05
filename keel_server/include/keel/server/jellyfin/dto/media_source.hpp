#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/server/enhancer/level.hpp"
#include "keel/server/enhancer/planner.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// The MediaSource record of a title and its MediaStreams, and the stream numbering that the
/// playback routes map back to Plex streams. Only the first part of the first media version
/// is read. Pure functions; none fails.
namespace keel::server::jellyfin::dto {

/// What every record built for one request carries: the server's Jellyfin id and the
/// enhancement level the enhancer offers (none: not known, planned as no enhancement).
struct ItemContext {
  std::string server_id;
  std::optional<enhancer::EnhanceLevel> level;
};

/// What a caller adds to a media source; the item record adds nothing.
struct MediaSourceOptions {
  /// Where playback starts, in seconds.
  std::optional<double> start_sec;
  /// The play session a copy stream carries.
  std::optional<std::string> play_session;
  /// The plan made by the caller; none: planned here for an unknown screen.
  std::optional<enhancer::Plan> plan;
  /// ASS and SSA tracks travel inside an enhanced stream as WebVTT.
  bool ass_as_webvtt = false;
};

/// The stream records in order and, for each, the Plex stream id it was made from.
struct MediaStreamList {
  std::vector<Record> streams;
  std::vector<std::uint64_t> plex_ids;
};

/// The MediaSource of a title; none without a media version or a part.
std::optional<Record> media_source(const ItemContext& context, const plex::Metadata& title,
                                   const MediaSourceOptions& options);

/// The title's MediaStreams: the video (index 0), the audio tracks, then the subtitles.
MediaStreamList media_streams(const plex::Metadata& title, bool enhanced, bool ass_as_webvtt);

/// The members every MediaStream starts with.
Record stream_base(std::uint32_t index, std::string_view type);

/// The subtitle streams only, numbered from `first_index`; `item_id` is the title's id.
MediaStreamList subtitle_media_streams(const plex::Metadata& title, std::string_view item_id,
                                       std::uint32_t first_index, bool enhanced,
                                       bool ass_as_webvtt);

/// The Plex stream behind MediaStreams entry `index` (without ASS as WebVTT) and whether it is
/// a subtitle; none past the end.
std::optional<std::pair<std::uint64_t, bool>> plex_stream(const plex::Metadata& title,
                                                          bool enhanced, std::uint32_t index);

/// The audio track (its position among the audio tracks) that MediaStreams index `index`
/// names; none for the video entry or past the audio tracks.
std::optional<std::uint32_t> audio_ordinal(const plex::Metadata& title, std::uint32_t index);

/// The audio track to play: the asked index when it maps, else the default track, else 0.
std::uint32_t audio_choice(const plex::Metadata& title, std::optional<std::uint32_t> asked);

/// The embedded picture subtitle to burn into an enhanced picture (its number among the
/// subtitle streams inside the file); none when the choice is a text track or nothing.
std::optional<std::uint32_t> burn_choice(const plex::Metadata& title,
                                         std::optional<std::int64_t> asked);

/// The number among the file's own subtitle streams of subtitle track `track_index` when it is
/// an embedded PGS track of a one-part title; none otherwise.
std::optional<std::uint32_t> pgs_ordinal(const plex::Metadata& title, std::uint32_t track_index);

/// The picture can be copied (AV1, VP9, H.264, HEVC) but the chosen sound is none of AAC,
/// MP3, Opus, FLAC and Vorbis.
bool needs_sound_conversion(const plex::Metadata& title);

/// Adds "VorelanDevice" {"Lift", "Upscale"} to an object record when `lift` is given.
void put_device_steps(Record& record, std::uint32_t upscale, std::optional<bool> lift);

}  // namespace keel::server::jellyfin::dto
