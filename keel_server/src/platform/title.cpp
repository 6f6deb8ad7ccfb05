/*
 * Gathers the facts about a title that later choices depend on: picture size, colour format, 3D
 * layout, bit rate and where it comes from. TitleFacts::from_item fills them from a local item
 * record with the helpers in the title namespace. Those helpers keep no state and also stand alone
 * for other sources. Values that cannot be worked out stay empty instead of being guessed.
 */
#include "keel/server/platform/title.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"
#include "keel/server/remote_key.hpp"

namespace keel::server::platform {

using core::dto::Layout;
using core::dto::Projection;

// Folders leaves the switch, so a value outside the enum gives "folders" too.
std::string_view to_text(TitleSource source) noexcept {
  switch (source) {
    case TitleSource::Plex:
      return "plex";
    case TitleSource::Jellyfin:
      return "jellyfin";
    case TitleSource::Folders:
      break;
  }
  return "folders";
}

std::string_view VideoFacts::label() const noexcept { return title::size_label(width, height); }

TitleFacts TitleFacts::from_item(const core::dto::ItemRecord& item) {
  TitleFacts f;
  // The rate covers the whole file, sound included, because it comes from total size and duration.
  f.bit_rate_bps = title::rate_from_size_sec(item.total_bytes, item.duration_sec);
  if (item.video) {
    const auto& r = *item.video;
    VideoFacts v;
    // A frame rate of 1 or less is not taken over, and v.fps keeps its default.
    if (r.fps > 1.0) v.fps = r.fps;
    v.codec = r.codec;
    if (r.profile) v.profile = core::ascii::lowered(*r.profile);
    v.width = r.width;
    v.height = r.height;
    v.bit_depth = r.bit_depth;
    v.interlaced = r.interlaced;
    v.hdr = r.hdr;
    // Local files are probed, so their colour description is what the file says.
    v.colour_known = true;
    if (r.pix_fmt) v.chroma = title::chroma_of_pix_fmt(*r.pix_fmt);
    f.video = std::move(v);
  }
  f.three_d = title::is_three_d(item.stereo.layout, item.stereo.projection);
  f.frame_packed = title::is_frame_packed(item.stereo.layout);
  f.has_file = !item.parts.empty();
  // Not determined for local items, so ladder::decide builds no ladder for a local Dolby Vision
  // title.
  f.dv_hdr10_base = false;
  f.source = TitleSource::Folders;
  return f;
}

namespace title {

namespace {
__extension__ typedef unsigned __int128 U128;
}  // namespace

// The limits lie below the nominal heights so that slightly cropped pictures keep their usual
// label. 1920x800 counts as 1080 and gives "1080p".
std::string_view size_label(std::uint32_t width, std::uint32_t height) noexcept {
  const std::uint32_t size = height_169(width, height);
  if (size >= 2000) return "4K";
  if (size >= 1400) return "1440p";
  if (size >= 1000) return "1080p";
  if (size >= 700) return "720p";
  if (size >= 560) return "576p";
  return "480p";
}

// Returns the height a 16:9 picture of this width would have, unless the real height is greater:
// 3840x1600 gives 2160. The product is taken in 64 bits and capped, so the cast back cannot
// overflow.
std::uint32_t height_169(std::uint32_t width, std::uint32_t height) noexcept {
  const std::uint64_t wide =
      std::min<std::uint64_t>(std::uint64_t{width} * 9, std::numeric_limits<std::uint32_t>::max());
  return std::max(height, static_cast<std::uint32_t>(wide / 16));
}

// Strips "yuv" or "yuvj" and looks at the digits that follow, so "yuv420p10le" gives 4:2:0.
// Formats such as nv12 do not have the digits in their name and are matched by prefix.
std::optional<std::string> chroma_of_pix_fmt(std::string_view name) {
  std::string_view rest = name;
  if (name.size() > 3 && name.starts_with("yuvj")) {
    rest = name.substr(4);
  } else if (name.starts_with("yuv")) {
    rest = name.substr(3);
  }
  const auto any = [&](std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return name.starts_with(p); });
  };
  if (rest.starts_with("420") || any({"nv12", "p010", "p016"})) return "4:2:0";
  if (rest.starts_with("422") || any({"nv16", "p210"})) return "4:2:2";
  if (rest.starts_with("444") || any({"gbr", "rgb"})) return "4:4:4";
  return std::nullopt;
}

bool is_frame_packed(Layout layout) noexcept {
  return layout == Layout::SbsHalf || layout == Layout::SbsFull || layout == Layout::OuHalf ||
         layout == Layout::OuFull;
}

// Wider than is_frame_packed: a flat layout with a 180, 360 or fisheye projection counts as well.
bool is_three_d(Layout layout, Projection projection) noexcept {
  return is_frame_packed(layout) || layout == Layout::MvHevc ||
         projection == Projection::Equirect180 || projection == Projection::Equirect360 ||
         projection == Projection::Fisheye;
}

// The factor 8000 is 8 bits times 1000 ms: 1,000,000 bytes over 4000 ms are 2,000,000 bps. A
// result too large for 64 bits becomes the maximum.
std::optional<std::uint64_t> rate_from_size_ms(std::uint64_t size_bytes,
                                               std::uint64_t duration_ms) noexcept {
  if (duration_ms == 0) return std::nullopt;
  // size x 8000 passes 2^64 for files above about 2.3 PB; 128 bits hold any 64-bit size.
  const U128 rate = static_cast<U128>(size_bytes) * 8000u / duration_ms;
  if (rate > std::numeric_limits<std::uint64_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rate);
}

// A missing, infinite, NaN, zero or negative duration gives no rate. A result below 1 bps gives
// none either, whereas rate_from_size_ms returns 0 for it.
std::optional<std::uint64_t> rate_from_size_sec(std::uint64_t size_bytes,
                                                std::optional<double> duration_sec) noexcept {
  if (!duration_sec || !std::isfinite(*duration_sec) || !(*duration_sec > 0.0)) {
    return std::nullopt;
  }
  const double rate = static_cast<double>(size_bytes) * 8.0 / *duration_sec;
  if (!std::isfinite(rate)) return std::nullopt;
  const std::uint64_t whole = core::num::saturating_f64_to_u64(rate);
  if (whole == 0) return std::nullopt;
  return whole;
}

// A key that does not parse at all is also taken as Plex.
TitleSource remote_source(std::string_view key) {
  const auto parsed = RemoteKey::parse(key);
  return parsed && parsed->is_upstream() ? TitleSource::Jellyfin : TitleSource::Plex;
}

// Both numbers must be known: a missing profile or compatibility id means false even when
// `present` is set.
bool dolby_vision_hdr10_base(bool present, std::optional<std::int64_t> profile,
                             std::optional<std::int64_t> compat_id) noexcept {
  return present && profile && (*profile == 7 || *profile == 8) && compat_id &&
         (*compat_id == 1 || *compat_id == 6);
}

}  // namespace title
}  // namespace keel::server::platform
