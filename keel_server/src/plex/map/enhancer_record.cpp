/*
 * Builds the JSON record that describes a Plex title to the worker: video, stereo, audio tracks
 * and parts. enhancer_record takes codec and size from video_info, totals duration and bytes over
 * the parts of the first media entry, and fills gaps with defaults or estimates. The helpers turn
 * loose Plex values, such as a decimal frame rate or a textual aspect ratio, into exact integers.
 * Without video info or a first part there is no record at all.
 */
#include "keel/server/plex/map/enhancer_record.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "keel/core/num.hpp"
#include "keel/core/text.hpp"
#include "keel/server/platform/title.hpp"
#include "keel/server/plex/map/tracks.hpp"
#include "keel/server/plex/map/video.hpp"

namespace keel::server::plex::map {

namespace {

// Objects in std::map order: keys come out in ascending byte order whatever the build order.
using Sorted = nlohmann::json;

// Accepts surrounding white space and one leading plus sign, then digits only. The limit is tested
// after each digit, so the 64-bit value cannot wrap however long the text is.
std::optional<std::uint32_t> u32_digits(std::string_view side) {
  const std::string text = core::text::trim_white_space(side);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// A frame rate as an exact fraction.
struct Rate {
  std::uint64_t num = 24000;
  std::uint64_t den = 1001;
};

Rate frame_rate(std::optional<double> fps) {
  const double f = fps.value_or(24000.0 / 1001.0);
  for (std::uint64_t n : {24000u, 30000u, 48000u, 60000u, 120000u}) {
    if (std::abs(f - static_cast<double>(n) / 1001.0) < 0.01) return {n, 1001};
  }
  const double whole = std::round(f);
  if (std::abs(f - whole) < 0.01) return {core::num::saturating_f64_to_u64(whole), 1};
  return {core::num::saturating_f64_to_u64(std::round(f * 1000.0)), 1000};
}

Sorted seconds_or_null(std::uint64_t ms) {
  // Zero stands for an unknown duration here, so it becomes null and not 0.0.
  if (ms == 0) return nullptr;
  return static_cast<double>(ms) / 1000.0;
}

Sorted stereo_member(const Metadata& title) {
  using core::dto::Layout;
  using core::dto::Projection;
  const auto s = platform::title::plex_stereo(title, platform::NamingOptions{150, true});
  // Plain or undetected video gets a short fixed record. One known stereo layout or non-flat
  // projection is enough to take the full record below.
  if ((s.layout == Layout::Mono || s.layout == Layout::Unknown) &&
      (s.projection == Projection::Flat || s.projection == Projection::Unknown)) {
    return Sorted{{"layout", "mono"}, {"projection", "flat"}, {"swap_eyes", false}};
  }
  core::dto::StereoRecord r;
  r.projection = s.projection;
  r.fov_deg = s.fov_deg;
  r.layout = s.layout;
  r.swap_eyes = s.swap_eyes;
  r.source = s.source;
  r.projection_source = s.projection_source;
  r.eye_width = s.eye_width;
  r.eye_height = s.eye_height;
  r.unsupported = s.unsupported;
  // Set outright, not copied from the detection result, so the record does not ask for a choice.
  r.needs_choice = false;
  return Sorted(core::dto::to_json(r));
}

}  // namespace

// Returns a ratio only when it matters; enhancer_record writes 1:1 for an empty result. Both "4:3"
// and "4/3" are read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pixel_aspect(const Stream& stream) {
  if (!stream.pixel_aspect_ratio) return std::nullopt;
  const std::string_view text = *stream.pixel_aspect_ratio;
  const std::size_t cut = text.find_first_of(":/");
  if (cut == std::string_view::npos) return std::nullopt;
  const auto num = u32_digits(text.substr(0, cut));
  const auto den = u32_digits(text.substr(cut + 1));
  if (!num || !den || *den == 0) return std::nullopt;
  const double x = static_cast<double>(*num) / static_cast<double>(*den);
  // "1000:1001" is within 0.01 of square and gives nothing, as do ratios outside 0.25 to 4. "4:3",
  // about 1.333, is returned as {4, 3}.
  if (!(std::abs(x - 1.0) > 0.01) || x < 0.25 || x > 4.0) return std::nullopt;
  return std::pair{*num, *den};
}

std::optional<core::json::Value> enhancer_record(const Metadata& title, const LocalFiles& local) {
  const auto info = video_info(title);
  const Part* first = first_part(title);
  if (!info || !first) return std::nullopt;
  const Stream* video = first_video_stream(*first);
  // front() needs a non-empty media list, which the check on first above is relied on to
  // establish.
  const auto& parts = title.media.front().parts;

  std::uint64_t total_ms = 0;     // U
  std::uint64_t total_bytes = 0;  // S
  for (const auto& p : parts) {
    // Saturating sums: a hostile answer cannot wrap them round to small numbers.
    total_ms = core::num::checked_add(total_ms, p.duration.value_or(0))
                   .value_or(std::numeric_limits<std::uint64_t>::max());
    total_bytes = core::num::checked_add(total_bytes, p.size.value_or(0))
                      .value_or(std::numeric_limits<std::uint64_t>::max());
  }
  // Eight bits is assumed when the stream does not say, and the same value is repeated for every
  // part below.
  const std::uint32_t bit_depth = video && video->bit_depth ? *video->bit_depth : 8;

  Sorted bit_rate = nullptr;
  // The stream's own bitrate, in kilobits, is preferred and widened before the multiplication.
  // With neither that nor usable totals, the member stays null.
  if (video && video->bitrate && *video->bitrate != 0) {
    bit_rate = std::uint64_t{*video->bitrate} * 1000;
  } else if (total_ms != 0 && total_bytes != 0) {
    // Bytes times 8 bits times 1000 ms, divided by milliseconds, gives bits per second: 3000000000
    // bytes over 6000000 ms is 4000000. A product that overflows is held at the maximum before the
    // division.
    const std::uint64_t product = core::num::checked_mul(total_bytes, std::uint64_t{8000})
                                      .value_or(std::numeric_limits<std::uint64_t>::max());
    bit_rate = product / total_ms;
  }

  const Rate rate = frame_rate(info->fps);
  const auto sar = video ? pixel_aspect(*video) : std::nullopt;
  Sorted v = Sorted::object();
  v["codec"] = info->codec;
  v["width"] = info->width;
  v["height"] = info->height;
  // Computed from the fraction and not from the reported rate, so the three fps members agree.
  v["fps"] = Sorted(
      core::json::finite_or_null(static_cast<double>(rate.num) / static_cast<double>(rate.den)));
  v["fps_num"] = rate.num;
  v["fps_den"] = rate.den;
  v["bit_depth"] = bit_depth;
  v["bit_rate_bps"] = bit_rate;
  // This record describes the stream as the worker receives it, always SDR.
  v["hdr"] = "sdr";
  v["sar_num"] = sar ? sar->first : 1u;
  v["sar_den"] = sar ? sar->second : 1u;

  Sorted audio = Sorted::array();
  // Tracks come from the first part only, while the part list below covers every part. A missing
  // channel count is taken as stereo.
  for (const Stream* s : audio_streams(*first)) {
    Sorted a = Sorted::object();
    a["codec"] = s->codec.value_or("");
    a["channels"] = s->channels.value_or(2);
    a["language"] = s->language_code ? Sorted(*s->language_code) : Sorted(nullptr);
    a["sample_rate"] = s->sampling_rate ? Sorted(*s->sampling_rate) : Sorted(nullptr);
    a["bitrate_kbps"] = s->bitrate ? Sorted(*s->bitrate) : Sorted(nullptr);
    audio.push_back(std::move(a));
  }

  Sorted part_list = Sorted::array();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    Sorted e = Sorted::object();
    e["id"] = "x_" + std::to_string(p.id);
    e["index"] = i;
    e["file_name"] = "file." + part_extension(p);
    e["duration_sec"] = seconds_or_null(p.duration.value_or(0));
    e["original_bytes"] = p.size.value_or(0);
    e["playable"] = Sorted{{"mode", "direct"}};
    e["media_path"] = part_media_path(p);
    const auto path = local_file(p, local);
    // Null unless local_file accepts the path, which needs a loopback Plex address, the policy's
    // consent and a matching file size.
    e["local_path"] = path ? Sorted(*path) : Sorted(nullptr);
    e["video"] = Sorted{{"bit_depth", bit_depth}};
    part_list.push_back(std::move(e));
  }

  Sorted record = Sorted::object();
  record["id"] = "plex-" + title.rating_key;
  record["title"] = title.title;
  record["state"] = "ready";
  // The title's duration is used only when no part gave one.
  record["duration_sec"] =
      total_ms != 0 ? seconds_or_null(total_ms) : seconds_or_null(title.duration.value_or(0));
  record["total_bytes"] = total_bytes;
  record["video"] = std::move(v);
  record["stereo"] = stereo_member(title);
  record["audio"] = std::move(audio);
  record["parts"] = std::move(part_list);
  return core::json::Value(record);
}

}  // namespace keel::server::plex::map
