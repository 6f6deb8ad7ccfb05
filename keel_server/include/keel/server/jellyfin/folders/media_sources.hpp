#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "keel/core/dto/catalogue.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// The folder-specific pieces of a folder title's playback answer: its embedded subtitle
/// tracks, the removal of subtitle streams, when a browser cannot play its sound and the
/// stream that then converts it. Pure except `subtitle_record`.
namespace keel::server::jellyfin::folders {

/// Every subtitle stream (type 3) removed from every part; the others keep order and ids.
void without_subtitles(plex::Metadata& record);

/// A browser shows the picture (H.264, HEVC, AV1, VP9) but not the sound of the audio track at
/// `position` (AAC is assumed past the end): anything but AAC, MP3, Opus, Vorbis and FLAC.
bool browser_needs_audio_converted(const core::dto::ItemRecord& title, std::size_t position);

/// Replaces direct play in a MediaSource object with the HLS stream of the unchanged picture
/// and that audio track converted; a value that is no object is left alone.
void offer_converted_audio(dto::Record& media_source, const core::dto::ItemRecord& title,
                           std::size_t position);

/// The address of the title's first part bytes; none without a part.
std::optional<std::string> media_url(const core::dto::ItemRecord& title);

/// The title's record with the embedded subtitle tracks of its file (listed once per file
/// version with `ffprobe_path`; none when ffprobe fails, the record is still answered).
boost::asio::awaitable<plex::Metadata> subtitle_record(const api::ApiState& state, const Door& door,
                                                       const core::dto::ItemRecord& title);

}  // namespace keel::server::jellyfin::folders
