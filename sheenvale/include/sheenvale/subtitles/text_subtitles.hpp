#pragma once

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/ffmpeg/tools.hpp"

namespace sheenvale {

/// One WebVTT cue; times in title seconds.
struct Cue {
  double start = 0;
  double end = 0;
  /// The cue settings after the end time with one leading space, or empty.
  std::string settings;
  /// The cue's lines joined with line feeds.
  std::string text;
  auto operator<=>(const Cue&) const = default;
};

/// One ASS dialogue line; `rest` is the layer, a comma and the fields after the end time.
struct AssEvent {
  double start = 0;
  double end = 0;
  std::string rest;
  auto operator<=>(const AssEvent&) const = default;
};

/// Cues of a WebVTT document; malformed blocks are skipped.
std::vector<Cue> parse_webvtt(std::string_view text);
/// "hh:mm:ss.mmm", hours growing past two digits; negative times print as zero.
std::string vtt_time(double seconds);
/// The "Dialogue:" lines of an ASS text.
std::vector<AssEvent> parse_ass_events(std::string_view text);
/// Every line before the first "Dialogue:" line, each ended by a line feed.
std::string ass_header_of(std::string_view text);

/// What one ffmpeg read of a subtitle window gave.
struct WindowRead {
  std::string text;
  /// The tool ran to its end with success; only then is the window taken as read.
  bool ended_well = false;
};

/// Reads `seconds` of subtitle track `track` of `part` from `from` (part seconds) as `format`
/// with `codec`.
using WindowReader = std::function<tl::expected<WindowRead, EnhanceError>(
    const TvPart& part, int track, double from, double seconds, std::string_view format,
    std::string_view codec)>;
/// The subtitle codec names of an input.
using CodecLister =
    std::function<tl::expected<std::vector<std::string>, EnhanceError>(std::string_view input)>;
/// How long after an input's start its pictures start, seconds.
using PictureStartReader =
    std::function<tl::expected<double, EnhanceError>(std::string_view input)>;

/// The frame rate at which the picture reader lays out a title's pictures; none when `num` is 0.
struct PictureRate {
  int num = 0;
  int den = 1;
};

/// The ffmpeg reader of subtitle windows (time limit 60 s, output bounded).
tl::expected<WindowRead, EnhanceError> ffmpeg_window(const TvPart& part, int track, double from,
                                                     double seconds, std::string_view format,
                                                     std::string_view codec);

/// A title's text subtitles, read in windows through ffmpeg and kept for the life of the
/// service: WebVTT segments, and the header and events of ASS tracks. Thread-safe; reads run
/// outside the lock. A window counts as read only when its run ended well, so a passing
/// failure is read again by the next request instead of leaving the span empty for good.
class TextSubtitles {
 public:
  explicit TextSubtitles(WindowReader reader = ffmpeg_window, CodecLister codecs = nullptr,
                         PictureStartReader starts = nullptr);

  /// The ASS header of `track`, nothing when it is not an ASS or SSA track.
  tl::expected<std::optional<std::string>, EnhanceError> ass_header(
      const std::vector<TvPart>& parts, const std::string& item, int track);
  /// "; covered" and one line per event overlapping [from, to): start ms, duration ms, read
  /// order, rest. With the pictures' `rate`, the times are the stream's: moved back as the
  /// pictures are (as `segment` maps its cues), never before 0.
  tl::expected<std::string, EnhanceError> ass_events(const std::vector<TvPart>& parts,
                                                     const std::string& item, int track,
                                                     double from, double to, PictureRate rate = {});
  /// A WebVTT document with the cues overlapping [from, to). With the pictures' `rate`, its
  /// timestamp map follows the stream's pictures, which the picture reader moves back by a part
  /// of a frame when a part's first picture comes late (`keel::core::frame_slot`): a cue keeps its
  /// distance to the pictures that it has in the source.
  tl::expected<std::string, EnhanceError> segment(const std::vector<TvPart>& parts,
                                                  const std::string& item, int track, double from,
                                                  double to, PictureRate rate = {});

 private:
  struct Track {
    std::set<Cue> cues;
    std::map<AssEvent, long long> events;
    std::optional<std::string> header;
    std::vector<std::pair<double, double>> covered;
    std::vector<std::pair<double, double>> events_covered;
  };
  tl::expected<std::vector<std::string>, EnhanceError> codecs_of(const std::vector<TvPart>& parts,
                                                                 const std::string& item);
  Track& track_locked(const std::string& item, int track);
  // The shift of the pictures of `part`; 0 when its start cannot be read (not kept then).
  double picture_shift(const TvPart& part, PictureRate rate);

  WindowReader reader_;
  CodecLister lister_;
  PictureStartReader starts_reader_;
  std::mutex lock_;
  std::map<std::string, Track> tracks_;
  std::map<std::string, std::vector<std::string>> codecs_;
  // Picture starts by input.
  std::map<std::string, double> starts_;
};

}  // namespace sheenvale
