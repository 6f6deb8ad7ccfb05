/*
 * Turns the JSON text printed by ffprobe into a ProbeResult. parse checks the overall shape, picks
 * one video stream, then gathers the audio streams and counts the subtitles. Small readers look up
 * each member and accept numbers written as JSON numbers or as text; a missing or badly typed
 * value becomes an empty optional or a default and does not fail the parse. Errors are returned
 * only for text that is not JSON, an error reported by ffprobe, or a document with neither streams
 * nor format.
 */
#include "keel/core/probe/parse.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/json.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"

namespace keel::core::probe {
namespace {

using json::Value;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The result points into the document, so it is valid only while that document lives and is
// unchanged.
const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Passing null through lets lookups be nested: a missing outer member makes the inner lookup null
// as well.
const Value* member(const Value* v, std::string_view key) { return v ? member(*v, key) : nullptr; }

// ffprobe writes many numbers as text; these three readings are used for every value.

std::optional<std::uint64_t> unsigned_text(std::string_view s) {
  auto r = num::parse_u64(text::trim_white_space(s));
  return r ? std::optional(*r) : std::nullopt;
}

std::optional<std::uint64_t> read_unsigned(const Value* v) {
  if (!v) return std::nullopt;
  // Tested before the signed case, because is_number_integer is also true for unsigned values, and
  // one above the int64 maximum would not survive the signed read.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    return i >= 0 ? std::optional(static_cast<std::uint64_t>(i)) : std::nullopt;
  }
  if (v->is_string()) return unsigned_text(v->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> read_float(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    auto r = num::parse_f64(text::trim_white_space(v->get_ref<const std::string&>()));
    return r ? std::optional(*r) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const Value* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Text or numbers that read as infinity or NaN are treated as missing.
std::optional<double> finite(std::optional<double> d) {
  return d && std::isfinite(*d) ? d : std::nullopt;
}

std::optional<double> finite_not_negative(std::optional<double> d) {
  return d && std::isfinite(*d) && *d >= 0.0 ? d : std::nullopt;
}

// A missing value gives 0, and one too large for 32 bits gives the 32-bit maximum instead of
// wrapping.
std::uint32_t clamp_u32(std::optional<std::uint64_t> v) {
  return v ? static_cast<std::uint32_t>(std::min(*v, kU32Max)) : 0;
}

// One frame-rate value: "num/den", a plain number as text, or a JSON number.
std::optional<std::pair<std::uint32_t, std::uint32_t>> rate_of(const Value* v) {
  if (!v) return std::nullopt;
  std::optional<std::uint64_t> num, den;
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    if (auto slash = s.find('/'); slash != std::string_view::npos) {
      num = unsigned_text(s.substr(0, slash));
      den = unsigned_text(s.substr(slash + 1));
    } else {
      num = unsigned_text(s);
      den = 1;
    }
  } else {
    num = read_unsigned(v);
    den = 1;
  }
  // A zero on either side means no rate, so 0/0 lets read_video try its second source.
  if (!num || !den || *num == 0 || *den == 0) return std::nullopt;
  // Reduced only when a side does not fit in 32 bits: 6000000000/200000000 becomes 30/1, while
  // 50/2 stays as written.
  if (*num > kU32Max || *den > kU32Max) {
    const std::uint64_t g = std::gcd(*num, *den);
    *num /= g;
    *den /= g;
    if (*num > kU32Max || *den > kU32Max) return std::nullopt;
  }
  return std::pair{static_cast<std::uint32_t>(*num), static_cast<std::uint32_t>(*den)};
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// Bits per sample from a pixel format name: yuv420p10le 10, rgb48le 16, yuv420p 8, pal8 none.
std::optional<std::uint8_t> depth_of_pix_fmt(std::string_view name) {
  if (name.size() < 2) return std::nullopt;
  // Names with a byte-order suffix carry their depth in the digits just before it. This case comes
  // first, or yuv420p10le would match the yuv prefix below and give 8.
  if (name.ends_with("le") || name.ends_with("be")) {
    const std::size_t end = name.size() - 2;
    std::size_t begin = end;
    while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
    // Digits are required here; a suffixed name without them gives no depth and does not fall
    // through to the prefixes.
    if (begin == end) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = begin; i < end; ++i) {
      value = value * 10 + static_cast<std::uint32_t>(name[i] - '0');
      // Stopping above 255 keeps a long run of digits from overflowing value.
      if (value > 255) return std::nullopt;
    }
    // These two count the bits of a whole pixel, three or four samples of 16 bits each, and not of
    // one sample.
    if (value == 48 || value == 64) value = 16;
    if (value < 1 || value > 32) return std::nullopt;
    return static_cast<std::uint8_t>(value);
  }
  if (name.size() == 2) return name == "nv" ? std::optional<std::uint8_t>(8) : std::nullopt;
  if (starts_with_any(name, {"yuv", "nv", "rgb", "bgr", "gbr"})) return 8;
  if (name.size() >= 4 && starts_with_any(name, {"gray", "argb", "abgr", "rgba", "bgra"})) return 8;
  return std::nullopt;
}

std::optional<std::uint32_t> sar_number(std::string_view s) {
  auto r = num::parse_u32(s);
  return r ? std::optional(*r) : std::nullopt;
}

// More than one listed view id is enough; otherwise the multilayer disposition flag decides.
bool is_multilayer(const Value& stream) {
  if (auto ids = read_text(member(stream, "view_ids_available"))) {
    int pieces = 0;
    std::string_view rest = *ids;
    for (;;) {
      auto comma = rest.find(',');
      // Blank pieces are not counted, so "0,1" gives 2 and "0," gives 1. With no comma left,
      // substr takes the whole rest.
      if (!text::is_blank(rest.substr(0, comma))) ++pieces;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (pieces > 1) return true;
  }
  return read_unsigned(member(member(stream, "disposition"), "multilayer")) == 1u;
}

using ascii::iequals;

std::optional<std::string> language_of(const Value& stream) {
  const Value* tags = member(stream, "tags");
  if (!tags || !tags->is_object()) return std::nullopt;
  // Keys in ascending byte order: the first that spells "language" in any ASCII case.
  const std::string* best_key = nullptr;
  const Value* best = nullptr;
  for (auto it = tags->begin(); it != tags->end(); ++it) {
    if (!iequals(it.key(), "language")) continue;
    // Upper case sorts before lower case in ASCII, so "Language" wins over "language" when both
    // are present. If the winner's value is not text, the other key is not tried.
    if (!best_key || it.key() < *best_key) {
      best_key = &it.key();
      best = &it.value();
    }
  }
  auto lang = read_text(best);
  // An empty value and "und", the code for an undetermined language, both count as no language.
  if (!lang || lang->empty() || iequals(*lang, "und")) return std::nullopt;
  return lang;
}

bool has_codec_type(const Value& stream, std::string_view type) {
  const Value* t = member(stream, "codec_type");
  return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

VideoInfo read_video(const Value& s, const Value& format) {
  VideoInfo v;
  auto rate = rate_of(member(s, "avg_frame_rate"));
  // The average rate is preferred; r_frame_rate is read only when that is missing or unusable. If
  // both fail, the fields keep their defaults.
  if (!rate) rate = rate_of(member(s, "r_frame_rate"));
  if (rate) {
    v.fps_num = rate->first;
    v.fps_den = rate->second;
  }
  v.codec = read_text(member(s, "codec_name")).value_or("unknown");
  v.codec_tag = read_text(member(s, "codec_tag_string")).value_or("");
  v.profile = read_text(member(s, "profile"));
  v.width = clamp_u32(read_unsigned(member(s, "width")));
  v.height = clamp_u32(read_unsigned(member(s, "height")));
  v.bit_rate_bps = read_unsigned(member(s, "bit_rate"));

  v.pix_fmt = read_text(member(s, "pix_fmt"));
  // A raw sample depth from 1 to 32 wins over the pixel format; a value such as "0" falls through
  // to the format's name.
  if (auto raw = read_unsigned(member(s, "bits_per_raw_sample")); raw && *raw >= 1 && *raw <= 32) {
    v.bit_depth = static_cast<std::uint8_t>(*raw);
  } else if (v.pix_fmt) {
    v.bit_depth = depth_of_pix_fmt(*v.pix_fmt);
  }

  const Value* side_data = member(s, "side_data_list");
  bool dovi = false;
  if (side_data && side_data->is_array()) {
    for (const auto& e : *side_data) {
      auto type = read_text(member(e, "side_data_type"));
      if (type && *type == "DOVI configuration record") dovi = true;
    }
  }
  auto transfer = read_text(member(s, "color_transfer"));
  // Dolby Vision is tested first, because such a stream can also name smpte2084 or arib-std-b67 as
  // its transfer and would otherwise be labelled by that.
  if (dovi) {
    v.hdr = dto::HdrFormat::DolbyVision;
  } else if (transfer == "arib-std-b67") {
    v.hdr = dto::HdrFormat::Hlg;
  } else if (transfer == "smpte2084") {
    v.hdr = dto::HdrFormat::Hdr10;
  }

  // The stream's own start time comes first, then the container's, then 0. Negative times are
  // kept, unlike negative durations.
  auto start = finite(read_float(member(s, "start_time")));
  if (!start) start = finite(read_float(member(format, "start_time")));
  v.start_time_sec = start.value_or(0.0);
  v.nb_frames = read_unsigned(member(s, "nb_frames"));
  v.field_order = read_text(member(s, "field_order"));

  if (auto sar = read_text(member(s, "sample_aspect_ratio"))) {
    std::string_view text = *sar;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
      auto n = sar_number(text.substr(0, colon));
      auto d = sar_number(text.substr(colon + 1));
      // Only a ratio that changes the shape is set: 4:3 is passed on, while 1:1, 0:1 and text that
      // does not parse leave it unset.
      if (n && d && *n != 0 && *d != 0 && *n != *d) v.set_sar(std::pair{*n, *d});
    }
  }
  v.refresh_wire();
  return v;
}

AudioInfo read_audio(const Value& s) {
  AudioInfo a;
  a.codec = read_text(member(s, "codec_name")).value_or("unknown");
  a.channels = clamp_u32(read_unsigned(member(s, "channels")));
  a.language = language_of(s);
  // A rate beyond 32 bits is dropped, whereas the channel count above is clamped.
  if (auto rate = read_unsigned(member(s, "sample_rate")); rate && *rate <= kU32Max) {
    a.sample_rate = static_cast<std::uint32_t>(*rate);
  }
  a.bit_rate_bps = read_unsigned(member(s, "bit_rate"));
  return a;
}

Error probe_error(std::string message) { return Error::probe(std::move(message)); }

}  // namespace

Result<ProbeResult> parse(std::string_view output) {
  auto doc = json::parse(output);
  if (!doc) return tl::unexpected(probe_error("ffprobe output is not JSON: " + doc.error().text()));

  // Checked before the shape of the document, so that ffprobe's own message is returned and not
  // the general one below.
  if (auto reported = read_text(member(member(*doc, "error"), "string"))) {
    return tl::unexpected(probe_error("ffprobe: " + *reported));
  }

  const Value* streams = member(*doc, "streams");
  // A member of the wrong type is treated as absent, so one usable member of the two is enough to
  // go on.
  if (streams && !streams->is_array()) streams = nullptr;
  const Value* format = member(*doc, "format");
  if (format && !format->is_object()) format = nullptr;
  if (!streams && !format) {
    return tl::unexpected(
        probe_error("JSON without \"streams\" or \"format\" is not ffprobe output"));
  }
  static const Value kEmpty = Value::object();
  static const Value kNoStreams = Value::array();
  const Value& fmt = format ? *format : kEmpty;
  const Value& all = streams ? *streams : kNoStreams;

  ProbeResult result;
  const Value* video_stream = nullptr;
  for (const auto& s : all) {
    if (!s.is_object() || !has_codec_type(s, "video")) continue;
    // Cover art is listed as a video stream with this flag, so it is passed over in favour of the
    // first real video stream.
    if (read_unsigned(member(member(s, "disposition"), "attached_pic")) == 1u) continue;
    video_stream = &s;
    break;
  }
  if (video_stream) {
    result.video = read_video(*video_stream, fmt);
    result.container_metadata = rules::stereo::container_metadata_from_ffprobe(
        *video_stream, result.video->width, result.video->height);
    if (read_text(member(*video_stream, "codec_name")) == "hevc" && is_multilayer(*video_stream)) {
      // The metadata may be absent, so it is created before the field is set; a stereo kind
      // already found there is replaced.
      if (!result.container_metadata) result.container_metadata.emplace();
      result.container_metadata->container_stereo = rules::ContainerStereo::MvHevc;
    }
  }

  result.format_name = read_text(member(fmt, "format_name")).value_or("");
  result.size_bytes = read_unsigned(member(fmt, "size"));
  result.bit_rate_bps = read_unsigned(member(fmt, "bit_rate"));
  result.duration_sec = finite_not_negative(read_float(member(fmt, "duration")));
  // Some containers give no overall duration, so the chosen video stream's own value is used when
  // the format has none that is finite and not negative.
  if (!result.duration_sec && video_stream) {
    result.duration_sec = finite_not_negative(read_float(member(*video_stream, "duration")));
  }

  for (const auto& s : all) {
    if (!s.is_object()) continue;
    if (has_codec_type(s, "audio")) result.audio.push_back(read_audio(s));
    // Counting stops at the 32-bit maximum, so the counter cannot wrap to 0.
    if (has_codec_type(s, "subtitle") && result.subtitle_streams < kU32Max) {
      ++result.subtitle_streams;
    }
  }
  return result;
}

}  // namespace keel::core::probe
