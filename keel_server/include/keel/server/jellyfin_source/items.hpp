#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keel/core/json.hpp"
#include "keel/server/jellyfin_source/ids.hpp"
#include "keel/server/plex/model/media.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// Upstream Jellyfin items and their media streams as the Plex-shaped records the rest of the
/// server handles. Pure functions; upstream values are read leniently (a missing, null or
/// wrongly typed key leaves its field empty). Only the record types of the Plex model are
/// used, never its readers.
namespace keel::server::jellyfin_source::map {

/// One element of a media source's `MediaStreams`; none when it is skipped (not an object, a
/// Type other than Video, Audio and Subtitle, or no whole Index of 0 or more). `item_id` is
/// the lower-case upstream item id, `source_id` the media source's id.
std::optional<plex::Stream> streams(const core::json::Value& stream, std::string_view item_id,
                                    std::string_view source_id,
                                    std::optional<std::int64_t> default_audio,
                                    std::optional<std::int64_t> default_subtitle);

/// One upstream item; none when it is not an object or its Id is not 32 hexadecimal digits.
/// The title's bytes are at its one Part's key, "jf:" + an upstream path.
std::optional<plex::Metadata> metadata(const core::json::Value& item);

/// An upstream date ("2021-06-04T10:20:30.0000000Z") as seconds since 1970-01-01 UTC; none
/// for a text that is not one. Offsets are not applied.
std::optional<std::int64_t> unix_seconds(std::string_view text);

}  // namespace keel::server::jellyfin_source::map
