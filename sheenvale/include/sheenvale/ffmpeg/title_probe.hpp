#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/source_color.hpp"

namespace sheenvale {

/// How the sound of a title is carried into the stream.
struct SoundPlan {
  /// Position among the file's audio streams ("0:a:N").
  std::int64_t ordinal = 0;
  /// ffprobe's codec_name ("aac", "ac3", "eac3", ...), empty when it gave none.
  std::string codec;
  int channels = 2;
  /// 0 when ffprobe gave none.
  int rate_hz = 0;
  /// A reduced rendition of an adaptive ladder: the sound is made small.
  bool small = false;
  /// The client asked for AAC.
  bool aac_only = false;

  /// The sound is copied as it is.
  bool copies() const;
  /// "eac3 6 ch at 48000 Hz, copied".
  std::string summary() const;
  /// ffmpeg's sound codec arguments.
  std::vector<std::string> codec_arguments() const;
  bool operator==(const SoundPlan&) const = default;
};

struct ProbedTitle {
  SourceColor color;
  /// Sample aspect ratio, 1 when the file states none that is usable; within 0.25 to 4.
  double sar = 1;
  std::optional<SoundPlan> sound;
};

/// A colour from ffprobe's color_primaries, color_transfer and color_space; every member is
/// set (unlisted or absent names give BT.709).
/// ffprobe's chroma_location ("left", "topleft", ...) as a siting name; absent for
/// "unspecified" and anything unknown.
std::optional<std::string> chroma_location_name(const std::optional<std::string>& location);
SourceColor source_color_names(const std::optional<std::string>& primaries,
                               const std::optional<std::string>& transfer,
                               const std::optional<std::string>& space);

/// Reads ffprobe's JSON answer; fails with "ffprobe could not read this title: " + `last_error`
/// when it has no list of stream objects.
tl::expected<ProbedTitle, EnhanceError> parse_probe(std::string_view json,
                                                    std::int64_t sound_ordinal,
                                                    const std::string& last_error);

/// The time limit of the short ffprobe and ffmpeg runs.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{30000};

/// Probes `input` (an absolute path or a loopback address) with ffprobe.
tl::expected<ProbedTitle, EnhanceError> probe_title(std::string_view input,
                                                    std::int64_t sound_ordinal);

/// The codec names of the subtitle streams from ffprobe's answer, in stream order; unreadable
/// answers give an empty list.
std::vector<std::string> parse_subtitle_codecs(std::string_view json);
/// ffprobe's subtitle codec list for `input`. Fails when ffprobe is missing or cannot start,
/// or when its run did not end well (so a passing fault is not taken as "no subtitles").
tl::expected<std::vector<std::string>, EnhanceError> subtitle_codecs(std::string_view input);

/// How long after the input's start its first video stream starts, from ffprobe's answer with
/// the format's and that stream's start_time; 0 when either is not said.
double parse_picture_start(std::string_view json);
/// ffprobe's picture start of `input`; fails as `subtitle_codecs` does.
tl::expected<double, EnhanceError> picture_start(std::string_view input);

/// The canvas (width, height) said by the first bytes of a PGS stream: a presentation
/// composition segment with a non-zero size.
std::optional<std::pair<int, int>> pgs_canvas_from(std::string_view first_bytes);
/// The canvas of subtitle stream `ordinal` when it is PGS; nothing when ffmpeg is missing,
/// cannot start, or does not tell within 5 seconds.
std::optional<std::pair<int, int>> pgs_canvas(std::string_view input, int ordinal);

}  // namespace sheenvale
