#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "keel/core/dto/enums.hpp"
#include "keel/core/json.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// Playback facts of a Plex title, always read from the first part of its first version.
/// Pure functions of the records they are given; none fails.
namespace keel::server::plex::map {

/// The first part of the first version, or null when the title has neither.
const Part* first_part(const Metadata& title) noexcept;

/// The first stream of type video in `part`, or null.
const Stream* first_video_stream(const Part& part) noexcept;

/// The picture of a title as headset apps are shown it (not the probe's video record).
struct PlexVideoInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Present only when above 1.
  std::optional<double> fps;
  /// Empty when no codec is known.
  std::string codec;
  core::dto::HdrFormat hdr = core::dto::HdrFormat::Sdr;
  /// "4K", "1440p", "1080p", "720p", "576p" or "480p".
  std::string label;

  friend bool operator==(const PlexVideoInfo&, const PlexVideoInfo&) = default;
};

/// The picture: the first video stream's size, else the version's; absent without a title
/// version, or when a side is known from neither.
std::optional<PlexVideoInfo> video_info(const Metadata& title);

/// True when the picture's codec is h264 in any ASCII case, so Plex can pass it on unchanged.
bool plex_copies_picture(const Metadata& title);

/// {"width", "height", "fps", "codec", "hdr", "label"} in this order; fps may be null.
core::json::Value to_json(const PlexVideoInfo& info);

}  // namespace keel::server::plex::map
