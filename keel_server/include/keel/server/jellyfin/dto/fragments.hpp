#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/plex/map/card.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// Small pieces of the Jellyfin records and ids, each deciding one thing. Pure; none fails.
namespace keel::server::jellyfin::dto {

/// Jellyfin time: seconds x 10,000,000, rounded half away from zero, held to the 64-bit range
/// (not-a-number gives 0).
std::int64_t ticks(double seconds) noexcept;
/// Milliseconds as ticks, held to the signed 64-bit range.
std::int64_t ms_ticks(std::uint64_t ms) noexcept;

/// `tag` followed by `value` as 24 lower-case hex digits, zero-padded.
std::string tagged_id(std::string_view tag, std::uint64_t value);

/// The "GenreItems" list: {"Name", "Id"} per genre in the title's order; a genre without a
/// numeric id gets "67656e72" and 24 zeros.
core::json::Value genre_items(const plex::Metadata& title);

/// The "VorelanScores" list: {"Source", "Kind", "Value", "Image"} per rating, in order. The
/// source is the image text up to its first "://"; a value that is not finite is null.
core::json::Value scores(const plex::Metadata& title);

/// The media segments of a Plex title: one {"Id", "ItemId", "Type", "StartTicks",
/// "EndTicks"} per intro or credits marker in start order. `item_id` is the title's Jellyfin
/// id.
core::json::Value segment_items(const plex::Metadata& title, std::string_view item_id);
/// The same from markers already taken; only the kind "intro" (exactly) is an intro, every
/// other kind an outro. `rating_key` not a decimal number counts as 0.
core::json::Value segment_items(const std::vector<plex::map::PlexMarker>& markers,
                                std::string_view rating_key, std::string_view item_id);

/// The id text with every "-" removed, so a GUID with dashes reads like one without.
std::string without_dashes(std::string_view id);

/// The first 16 hexadecimal digits of the server's identity text, in order (fewer when it has
/// fewer), for the server's Jellyfin id.
std::string server_id_digits(std::string_view identity);

/// The folders whose art is not recorded yet, in the set's order; the set is used up. Empty:
/// nothing to read.
std::vector<std::string> folders_to_read(std::set<std::string> folders,
                                         const std::function<bool(const std::string&)>& recorded);

}  // namespace keel::server::jellyfin::dto
