#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keel/server/jellyfin/dto/media_source.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// The item record (Jellyfin's BaseItem) of every title, whatever catalogue it comes from, and
/// the small records that travel with it. Pure functions; none fails.
namespace keel::server::jellyfin::dto {

/// A key of the PC's own folders: a title ("i_"), a show ("fs_") or a season ("fn_").
bool is_folder_key(std::string_view title_key) noexcept;

/// The image tag of a picture path: the text after its last "/" (all of it without one).
std::string_view image_tag(std::string_view path) noexcept;

/// The item record of a title. With `sources` a movie or episode carries its MediaSource
/// (planned for an unknown screen with the context's level) and its MediaStreams.
Record item(const ItemContext& context, const plex::Metadata& title, bool sources = true);

/// A show or season is played when all its episodes (at least one) are; any other title when
/// it was played at least once.
bool played(const plex::Metadata& title) noexcept;

/// The user's play state of a title.
Record user_data(const plex::Metadata& title);

/// A person, genre or studio; `type` is "Person", "Genre" or "Studio".
Record named(std::string_view server_id, std::string_view id, std::string_view name,
             std::string_view type, bool has_picture);

/// The library view of a Plex section; `type` is the section's ("movie", "show").
Record library(std::string_view server_id, std::string_view section_key,
               std::string_view section_title, std::string_view type, bool home_video);

/// {"Items", "TotalRecordCount", "StartIndex"}; the records are moved in.
Record query_result(std::vector<Record> items, std::uint64_t total, std::uint64_t start);

/// The theme videos, songs and soundtrack lists of a title (only a theme song, when it has one).
Record theme_media(const plex::Metadata& title);

/// The title's intro and credits markers as media segments.
Record segments(const plex::Metadata& title);

/// Unix seconds as "YYYY-MM-DDTHH:MM:SS.0000000Z" in UTC (times before 1970 work too).
std::string iso8601(std::int64_t unix_seconds);

}  // namespace keel::server::jellyfin::dto
