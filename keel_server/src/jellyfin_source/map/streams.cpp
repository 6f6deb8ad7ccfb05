/*
 * Maps one stream entry of a Jellyfin media source to a plex::Stream, refusing entries that are
 * not video, audio or subtitle or that have no usable index. streams() fills the common fields
 * first, then adds color and dovi fields for video and a fetch key for external subtitles. Order
 * matters inside it: pixel_aspect() reads the width and height already set on the stream, and the
 * subtitle key takes its extension from the renamed codec. The helpers return nothing for values
 * they cannot read, so a bad optional field is left out while the stream is kept.
 */
#include <numeric>

#include "jellyfin_source/map/values.hpp"
#include "keel/core/ascii.hpp"
#include "keel/core/rules/unicode.hpp"
#include "keel/server/jellyfin_source/items.hpp"
#include "keel/server/jellyfin_source/requests.hpp"

namespace keel::server::jellyfin_source::map {
namespace {

using namespace detail;
using plex::Stream;

// Comparisons are exact, so the caller must pass lower case. Names without a rule pass through
// unchanged, while "pcm_s16le" and its kin shrink to "pcm".
std::string codec_name(std::string lowered) {
  if (lowered == "subrip") return "srt";
  if (lowered == "pgssub" || lowered == "hdmv_pgs_subtitle") return "pgs";
  if (lowered == "dvdsub" || lowered == "dvd_subtitle") return "vobsub";
  if (lowered == "vtt") return "webvtt";
  if (lowered == "dts") return "dca";
  if (lowered.starts_with("pcm")) return "pcm";
  return lowered;
}

// "Commentary" with display title "English AC3" gives "Commentary (English AC3)"; when the display
// title already contains the title, the title stands alone.
std::optional<std::string> extended_title(const Value& s) {
  const auto t = filled_text(member(s, "Title"));
  const auto d = filled_text(member(s, "DisplayTitle"));
  if (!t) return d;
  if (!d || d->find(*t) != std::string::npos) return t;
  return *t + " (" + *d + ")";
}

// Matches anywhere in the format name, so "yuv420p10le" gives "4:2:0"; a name without such a part,
// like "nv12", gives nothing.
std::optional<std::string> chroma(const Value& v) {
  const auto f = text(v);
  if (!f) return std::nullopt;
  const std::string lowered = core::ascii::lowered(*f);
  for (std::string_view s : {"420", "422", "444"}) {
    if (lowered.find("yuv" + std::string(s)) != std::string::npos ||
        lowered.find("yuvj" + std::string(s)) != std::string::npos) {
      return std::string{s[0], ':', s[1], ':', s[2]};
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Blank text has to leave here, since substr() throws on a start past the end.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::optional<std::uint64_t> ratio_part(std::string_view s) {
  s = trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    // Up to this bound v * 10 + 9 still fits in 64 bits, so the next step cannot wrap.
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Divides the display ratio by the frame's own ratio. For "16:9" at 720x480, n is 16 * 480 = 7680
// and d is 9 * 720 = 6480; the common divisor 240 reduces them to "32:27".
std::optional<std::string> pixel_aspect(const Value& s, const Stream& out) {
  if (!flag(member(s, "IsAnamorphic")) || !out.width || !out.height) return std::nullopt;
  const auto ar = text(member(s, "AspectRatio"));
  if (!ar) return std::nullopt;
  const auto colon = ar->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto w = ratio_part(std::string_view(*ar).substr(0, colon));
  const auto h = ratio_part(std::string_view(*ar).substr(colon + 1));
  if (!w || !h) return std::nullopt;
  // Checked: a hostile ratio must not wrap around.
  unsigned __int128 n = static_cast<unsigned __int128>(*w) * *out.height;
  unsigned __int128 d = static_cast<unsigned __int128>(*h) * *out.width;
  unsigned __int128 a = n;
  unsigned __int128 b = d;
  // Euclid's algorithm: when b reaches zero, a holds the greatest common divisor.
  while (b != 0) {
    const auto r = a % b;
    a = b;
    b = r;
  }
  // a is zero only when n and d both are, as with "0:0"; dividing by 1 then avoids a division by
  // zero.
  const unsigned __int128 g = a == 0 ? 1 : a;
  n /= g;
  d /= g;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Terms can still exceed 64 bits after reduction, and the casts below would cut them.
  if (n > kMax || d > kMax) return std::nullopt;
  return std::to_string(static_cast<std::uint64_t>(n)) + ":" +
         std::to_string(static_cast<std::uint64_t>(d));
}

// The limit of 255 makes the narrowing cast lossless; larger values are dropped, not clamped.
std::optional<std::uint8_t> small_count(const Value& v) {
  const auto u = size_below(v, 255);
  if (!u) return std::nullopt;
  return static_cast<std::uint8_t>(*u);
}

// Treats zero as absent, which also keeps a zero width or height out of pixel_aspect().
std::optional<std::uint32_t> pixels(const Value& v) {
  auto c = count(v);
  if (c && *c == 0) return std::nullopt;
  return c;
}

}  // namespace

std::optional<Stream> streams(const Value& s, std::string_view item_id, std::string_view source_id,
                              std::optional<std::int64_t> default_audio,
                              std::optional<std::int64_t> default_subtitle) {
  if (!s.is_object()) return std::nullopt;
  const auto type = text(member(s, "Type"));
  const auto index = integer(member(s, "Index"));
  // The index becomes the stream id and is compared with the defaults, so an entry without one is
  // refused; a negative one would wrap in the unsigned cast.
  if (!type || !index || *index < 0) return std::nullopt;
  Stream out;
  if (*type == "Video") {
    out.stream_type = Stream::kVideo;
  } else if (*type == "Audio") {
    out.stream_type = Stream::kAudio;
  } else if (*type == "Subtitle") {
    out.stream_type = Stream::kSubtitle;
  } else {
    return std::nullopt;
  }
  const bool video = out.stream_type == Stream::kVideo;
  out.id = static_cast<std::uint64_t>(*index);
  if (auto c = text(member(s, "Codec"))) out.codec = codec_name(core::ascii::lowered(*c));
  out.width = pixels(member(s, "Width"));
  out.height = pixels(member(s, "Height"));
  out.display_title = filled_text(member(s, "DisplayTitle"));
  out.extended_display_title = extended_title(s);
  out.language_code = filled_text(member(s, "Language"));
  out.language = out.language_code;
  out.forced = flag(member(s, "IsForced"));
  out.is_default = flag(member(s, "IsDefault"));
  // An absent default never equals an index, so nothing is selected then. Video streams are never
  // marked selected.
  out.selected = (out.stream_type == Stream::kAudio && default_audio == *index) ||
                 (out.stream_type == Stream::kSubtitle && default_subtitle == *index);
  out.channels = count(member(s, "Channels"));
  out.sampling_rate = count(member(s, "SampleRate"));
  // Divided by 1000 with the rest dropped: 128500 gives 128. The bound keeps the cast from cutting
  // high bits.
  if (auto b = size(member(s, "BitRate")); b && *b / 1000 <= 0xffffffffu) {
    out.bitrate = static_cast<std::uint32_t>(*b / 1000);
  }
  for (std::string_view key : {"RealFrameRate", "AverageFrameRate"}) {
    if (const auto r = real(member(s, key))) {
      // The first rate that is a number ends the search even when it is zero or negative, leaving
      // frame_rate empty.
      if (*r > 0) out.frame_rate = *r;
      break;
    }
  }
  out.bit_depth = small_count(member(s, "BitDepth"));
  if (auto p = filled_text(member(s, "Profile"))) out.profile = core::rules::unicode::lower(*p);
  out.chroma_subsampling = chroma(member(s, "PixelFormat"));
  if (video) {
    out.color_trc = filled_text(member(s, "ColorTransfer"));
    out.scan_type = flag(member(s, "IsInterlaced")) ? "interlaced" : "progressive";
    const auto range = text(member(s, "VideoRangeType"));
    const auto dv = integer(member(s, "DvProfile"));
    // Either sign is enough, so dovi_profile can stay empty when just the range type names it. A
    // negative profile does not count.
    if ((range && range->starts_with("DOVI")) || (dv && *dv >= 0)) {
      out.dovi_present = true;
      out.dovi_profile = small_count(member(s, "DvProfile"));
      out.dovi_bl_compat_id = small_count(member(s, "DvBlSignalCompatibilityId"));
    }
  }
  out.pixel_aspect_ratio = pixel_aspect(s, out);
  if (out.stream_type == Stream::kSubtitle && flag(member(s, "IsExternal"))) {
    const std::string codec = out.codec.value_or("");
    // codec_name() has already turned "vtt" into "webvtt", so that is the spelling to test; a
    // codec not listed here, or none, asks for "srt".
    const char* ext = codec == "ass" || codec == "ssa" ? "ass" : codec == "webvtt" ? "vtt" : "srt";
    // The source id comes from the upstream server: encoded, so it stays one path segment.
    out.key = "jf:/Videos/" + std::string(item_id) + "/" + encode_component(source_id) +
              "/Subtitles/" + std::to_string(*index) + "/0/Stream." + ext;
  }
  return out;
}

}  // namespace keel::server::jellyfin_source::map
