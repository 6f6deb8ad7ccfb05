#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/dto/progress.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/subtitle_tracks.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// Folder titles, shows and seasons described as Plex-model records, so that one record
/// writer serves every catalogue. Pure functions over the door's data.
namespace keel::server::jellyfin::folders {

/// The base record of a library title: type "movie", one Media with one Part per library part
/// (only the first filled, with the streams) and the position's facts; the thumbnail tag is
/// the door's (`thumb_tag`).
plex::Metadata metadata(const core::dto::ItemRecord& item, std::span<const SubtitleTrack> extra,
                        const core::dto::ProgressRecord* position);

/// "4K", "1440p", "1080p", "720p", "576p" or "480p" by the larger of the height and the
/// width's 16:9 height.
std::string resolution_label(std::uint32_t width, std::uint32_t height);

/// The show's title: its tvshow.nfo title, else its TVmaze name, else the grouping's name.
std::string show_title(const Door& door, const shows::FolderShow& show);

/// "Season " + the number, or "Specials" for 0.
std::string season_title(std::uint32_t season);

}  // namespace keel::server::jellyfin::folders
