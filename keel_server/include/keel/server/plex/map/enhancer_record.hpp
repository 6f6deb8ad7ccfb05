#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "keel/core/json.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// The library-item record of a Plex title, as GET /v1/items/{item_id} answers it for
/// "plex-" ids, so the planner and the enhancer worker read a Plex title like a local one.
namespace keel::server::plex::map {

/// The sample aspect ratio of a video stream's pixelAspectRatio ("4:3", "4/3", " 4 : 3 "):
/// none unless both sides are unsigned 32-bit numbers, the denominator is not 0 and the ratio
/// differs from 1 by more than 0.01 and lies between 0.25 and 4.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pixel_aspect(const Stream& stream);

/// The record: its first version's parts, the first part's picture, sound and stereo facts.
/// Every object's members come out in ascending key order. Absent without a version, a part
/// or picture facts. A part's "local_path" is set only as `local_file` allows; the file-system
/// test is the only thing it does besides computing.
std::optional<core::json::Value> enhancer_record(const Metadata& title, const LocalFiles& local);

}  // namespace keel::server::plex::map
