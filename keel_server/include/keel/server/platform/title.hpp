#pragma once

// The picture and sound facts a playback plan is decided from, whatever the title's source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/dto/enums.hpp"
#include "keel/core/stereo/stereo_info.hpp"

namespace keel::server::plex {
struct Metadata;
}

namespace keel::server::platform {

/// The library's naming options that reading a remote title's file name uses.
struct NamingOptions {
  /// The library setting "hide_short_clips_under_sec".
  std::uint32_t short_clip_under_sec = 150;
  /// The library setting "strip_site_prefix".
  bool strip_site_prefix = true;
};

/// HDR kind of a title's picture: sdr (0), hdr10 (1), hlg (2), dolby_vision (3).
using HdrKind = core::dto::HdrFormat;

/// Where a title comes from.
enum class TitleSource { Folders, Plex, Jellyfin };

/// "folders", "plex" or "jellyfin".
std::string_view to_text(TitleSource source) noexcept;

/// The picture of a title.
struct VideoFacts {
  /// Present only when greater than 1.
  std::optional<double> fps;
  std::string codec;
  /// Lower case.
  std::optional<std::string> profile;
  /// "4:2:0", "4:2:2" or "4:4:4".
  std::optional<std::string> chroma;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint8_t> bit_depth;
  bool interlaced = false;
  /// The title says which colour transfer it uses.
  bool colour_known = false;
  HdrKind hdr = HdrKind::Sdr;

  /// The size as the user names it: "4K", "1440p", "1080p", "720p", "576p" or "480p", from the
  /// larger of the height and the 16:9 height of the width.
  std::string_view label() const noexcept;

  friend bool operator==(const VideoFacts&, const VideoFacts&) = default;
};

/// The facts the planner reads. A plain value owned by the caller.
struct TitleFacts {
  /// Average bit rate of the file in bits per second.
  std::optional<std::uint64_t> bit_rate_bps;
  /// Absent when the title has no video record.
  std::optional<VideoFacts> video;
  /// Stereoscopic or immersive: a frame-packed or MV-HEVC layout, or a VR projection.
  bool three_d = false;
  /// There is a file to play.
  bool has_file = false;
  /// Dolby Vision whose base layer HDR10 players can show.
  bool dv_hdr10_base = false;
  /// Both eyes packed into one frame (side by side or over and under).
  bool frame_packed = false;
  TitleSource source = TitleSource::Folders;

  /// The facts of a library title. Never fails.
  static TitleFacts from_item(const core::dto::ItemRecord& item);
  /// The facts of a Plex-shaped remote title (Plex or upstream Jellyfin), from the first part
  /// of its first version. Never fails. Defined with the Plex mapping (keel_server_plex),
  /// which every caller holding a `plex::Metadata` links.
  static TitleFacts from_plex(const plex::Metadata& title, const NamingOptions& naming);

  friend bool operator==(const TitleFacts&, const TitleFacts&) = default;
};

namespace title {

/// The stereo layout and projection of a remote title, read with the naming rules from the
/// first part's file and folder names and the picture size. Never fails. Defined with the Plex
/// mapping, like `TitleFacts::from_plex`.
core::rules::StereoInfo plex_stereo(const plex::Metadata& title, const NamingOptions& naming);

/// "4K", "1440p", "1080p", "720p", "576p" or "480p" from `height_169` of the size.
std::string_view size_label(std::uint32_t width, std::uint32_t height) noexcept;

/// max(height, width x 9 / 16), with width x 9 limited to the 32-bit range first.
std::uint32_t height_169(std::uint32_t width, std::uint32_t height) noexcept;

/// Chroma subsampling from a pixel format name (yuv420p10le 4:2:0, yuvj444p 4:4:4, nv12 4:2:0,
/// gray none).
std::optional<std::string> chroma_of_pix_fmt(std::string_view pix_fmt);

/// Whether a layout and projection make a title stereoscopic or immersive.
bool is_three_d(core::dto::Layout layout, core::dto::Projection projection) noexcept;
/// Whether a layout packs both eyes into one frame.
bool is_frame_packed(core::dto::Layout layout) noexcept;

/// size x 8000 / duration in whole numbers, as a remote title's part gives them; none for a
/// duration of 0. Computed in 128 bits, so large files cannot overflow; saturates at the 64-bit
/// maximum.
std::optional<std::uint64_t> rate_from_size_ms(std::uint64_t size_bytes,
                                               std::uint64_t duration_ms) noexcept;

/// bytes x 8 / seconds, cut to a whole number; none when the duration is not a positive finite
/// number or the rate is 0 or not finite. Saturates at the 64-bit maximum.
std::optional<std::uint64_t> rate_from_size_sec(std::uint64_t size_bytes,
                                                std::optional<double> duration_sec) noexcept;

/// The source of a remote title from its rating key: "jf_" and exactly 32 hexadecimal digits is
/// an upstream Jellyfin title, anything else Plex.
TitleSource remote_source(std::string_view rating_key);

/// Dolby Vision present, profile 7 or 8, base-layer compatibility id 1 or 6.
bool dolby_vision_hdr10_base(bool present, std::optional<std::int64_t> profile,
                             std::optional<std::int64_t> compat_id) noexcept;

}  // namespace title
}  // namespace keel::server::platform
