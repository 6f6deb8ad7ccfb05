#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sheenvale/base/source_color.hpp"
#include "sheenvale/encoder/encoder.hpp"

namespace sheenvale {

/// The stream's video track as the segments describe it; track 1 is this HEVC video, track 2
/// the optional sound.
struct VideoTrack {
  int width = 0;
  int height = 0;
  /// Ticks per second; must not be 0.
  std::uint32_t timescale = 0;
  /// Ticks per picture.
  std::uint32_t frame_duration = 0;
  /// The payload of the "hvcC" box.
  std::string hvcc;
  SourceColor color;
  /// Payload of an "mdcv" box (24 bytes) and of a "clli" box (4 bytes).
  std::optional<std::string> mastering_display;
  std::optional<std::string> content_light_level;
  /// A complete audio sample-entry box; absent: no sound track.
  std::optional<std::string> sound_entry;
  bool operator==(const VideoTrack&) const = default;
};

/// One sound sample, in the sound track's time scale (48000).
struct SoundSample {
  std::int64_t tick = 0;
  std::uint32_t duration = 0;
  std::string data;
};

/// The initialisation segment: "ftyp" and "moov" with empty sample tables and "mvex".
std::string make_init_segment(const VideoTrack& video, std::uint64_t duration_frames);

/// One media segment: "moof" (video "traf", plus a sound "traf" when there is sound) and
/// "mdat". Parameter sets and access unit delimiters are left out of the pictures; they live
/// in the initialisation segment's "hvcC".
std::string make_media_segment(std::uint32_t sequence, const VideoTrack& video,
                               std::int64_t first_frame,
                               const std::vector<EncodedPicture>& pictures,
                               const std::vector<SoundSample>& sound);

/// The decoder configuration record of an encoder's format, when it has one.
std::optional<std::string> hvcc(const StreamFormat& format);
/// The HDR boxes' payloads of an encoder's format (mastering display, content light level).
std::pair<std::optional<std::string>, std::optional<std::string>> hdr10_boxes(
    const StreamFormat& format);

}  // namespace sheenvale
