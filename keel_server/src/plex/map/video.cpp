/*
 * Picks the first media, its first part and that part's first video stream, and derives the
 * picture facts other code reads. Stream values win over media values, and a title without both
 * dimensions has no video info at all. The returned part and stream pointers borrow from the title
 * and are null when there is nothing to point at.
 */
#include "keel/server/plex/map/video.hpp"

#include "keel/core/ascii.hpp"
#include "keel/server/platform/title.hpp"

namespace keel::server::plex::map {

using core::dto::HdrFormat;

const Part* first_part(const Metadata& title) noexcept {
  if (title.media.empty() || title.media.front().parts.empty()) return nullptr;
  return &title.media.front().parts.front();
}

const Stream* first_video_stream(const Part& part) noexcept {
  for (const auto& s : part.streams) {
    if (s.stream_type == Stream::kVideo) return &s;
  }
  return nullptr;
}

namespace {

// Dolby Vision is tested first because such a stream can also carry an HDR10 or HLG transfer. A
// missing transfer falls through to Sdr.
HdrFormat hdr_of(const Stream& s) {
  if (s.dovi_present.value_or(false)) return HdrFormat::DolbyVision;
  if (s.color_trc == "smpte2084") return HdrFormat::Hdr10;
  if (s.color_trc == "arib-std-b67") return HdrFormat::Hlg;
  return HdrFormat::Sdr;
}

}  // namespace

std::optional<PlexVideoInfo> video_info(const Metadata& title) {
  if (title.media.empty()) return std::nullopt;
  const Media& media = title.media.front();
  const Part* part = first_part(title);
  const Stream* video = part ? first_video_stream(*part) : nullptr;

  PlexVideoInfo info;
  if (video) {
    // Each dimension falls back by itself, so the width may come from the stream and the height
    // from the media.
    const auto width = video->width ? video->width : media.width;
    const auto height = video->height ? video->height : media.height;
    if (!width || !height) return std::nullopt;
    info.width = *width;
    info.height = *height;
    info.codec = video->codec.value_or(media.video_codec.value_or(""));
    // NaN fails the comparison, so it never becomes a rate.
    if (video->frame_rate && *video->frame_rate > 1.0) info.fps = *video->frame_rate;
    info.hdr = hdr_of(*video);
  } else {
    // Without a video stream, size and codec come from the media, while rate and HDR format keep
    // their defaults.
    if (!media.width || !media.height) return std::nullopt;
    info.width = *media.width;
    info.height = *media.height;
    info.codec = media.video_codec.value_or("");
  }
  info.label = platform::title::size_label(info.width, info.height);
  return info;
}

// False as well when the size is unknown, because video_info then gives nothing, even for h264.
bool plex_copies_picture(const Metadata& title) {
  const auto info = video_info(title);
  return info && core::ascii::iequals(info->codec, "h264");
}

core::json::Value to_json(const PlexVideoInfo& info) {
  core::json::Value o = core::json::Value::object();
  o["width"] = info.width;
  o["height"] = info.height;
  // JSON has no NaN or infinity, so a rate that isn't finite becomes null.
  o["fps"] = core::json::finite_or_null(info.fps);
  o["codec"] = info.codec;
  o["hdr"] = core::dto::to_json(info.hdr);
  o["label"] = info.label;
  return o;
}

}  // namespace keel::server::plex::map
