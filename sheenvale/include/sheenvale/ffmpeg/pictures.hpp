#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/picture.hpp"
#include "sheenvale/base/source_color.hpp"
#include "sheenvale/ffmpeg/child.hpp"
#include "sheenvale/ffmpeg/tools.hpp"

namespace sheenvale {

/// A PGS subtitle stream to burn into the pictures.
struct SubtitleBurn {
  /// Position among the input's subtitle streams.
  int ordinal = 0;
  int canvas_width = 0;
  int canvas_height = 0;
  /// Factor on caption colours when an SDR title is lifted to HDR.
  double lifted_white = 1.0;
  bool operator==(const SubtitleBurn&) const = default;

  /// The burn of subtitle stream `ordinal` of `input` when it is PGS (canvas from the stream,
  /// else 1920×1080 above 1280×720, else 1280×720); otherwise a "burn: " log line and nothing.
  static std::optional<SubtitleBurn> of(std::string_view input, int ordinal, int width, int height);
};

/// What the ffmpeg picture source needs of a title.
struct FfmpegTitle {
  std::vector<TvPart> parts;
  /// The working size (even).
  int width = 0;
  int height = 0;
  /// The source's video codec name ("h264", "hevc", "av1", ...).
  std::string codec;
  int fps_num = 24;
  int fps_den = 1;
  /// The title is lifted from SDR to HDR.
  bool hdr = false;
  /// The source is PQ whatever its colour says.
  bool source_pq = false;
  SourceColor source_color;
  std::optional<SubtitleBurn> burn;
};

/// One picture with its presentation time in title seconds.
struct FfmpegFrame {
  std::shared_ptr<Picture> picture;
  double pts = 0;
};

/// The pictures of ffmpeg's picture stream (YUV4MPEG2): 4:2:0 of 8 bits, or of 10 bits in
/// 16-bit words.
struct StreamLayout {
  int width = 0;
  int height = 0;
  bool ten_bit = false;
  /// The planes of one picture.
  std::size_t frame_bytes() const;
  bool operator==(const StreamLayout&) const = default;
};

/// The layout a stream's header line (without its line break) gives; nothing for another
/// kind of stream, a size missing or a sample layout other than 4:2:0 of 8 or 10 bits.
std::optional<StreamLayout> stream_layout(std::string_view header);

/// ffmpeg's arguments for reading part `part` from `local_start` seconds.
tl::expected<std::vector<std::string>, EnhanceError> picture_arguments(const FfmpegTitle& title,
                                                                       std::size_t part,
                                                                       double local_start);
/// The caption colour filter ("lutrgb=…," or empty) and the caption matrix name.
std::string caption_white_filter(const FfmpegTitle& title);
std::string caption_matrix(const FfmpegTitle& title);

/// A progress watchdog: ffmpeg must deliver each picture within this time once the reader
/// waits for it.
inline constexpr std::chrono::milliseconds kPictureStallLimit{60000};

/// The picture source of TV titles: one ffmpeg per part decodes, scales (and burns in
/// subtitles), writing its pictures to a pipe at the source's depth (8 or 10 bits), each code
/// kept as it is in the picture's form. Used by one thread at a time.
class FFmpegPictures {
 public:
  explicit FFmpegPictures(FfmpegTitle title);

  /// Starts reading at title time `t` (seconds).
  tl::expected<void, EnhanceError> seek(double t);
  /// The next picture; nothing at the end of the title or before the first seek. A part
  /// whose ffmpeg did not end well fails ("ffmpeg could not read this title: …"), also after
  /// it gave pictures: a broken part is never taken for the end of the title. A stream other
  /// than the one asked for fails ("…: its pictures came in a form not asked for").
  tl::expected<std::optional<FfmpegFrame>, EnhanceError> read();
  const SourceColor& source_color() const { return title_.source_color; }
  /// How far this reader moved the pictures of the part the last `seek` opened back
  /// (`keel::core::frame_slot::first_slot_shift` of its picture start, read once per part with
  /// ffprobe; 0 when that cannot be read, which the log says).
  double start_shift();
  const FfmpegTitle& title() const { return title_; }

 private:
  tl::expected<void, EnhanceError> open(std::size_t part, double local_start);
  std::size_t max_frame_bytes() const;
  tl::expected<std::optional<std::string>, EnhanceError> read_line();
  // The next picture into `picture`: false at the end of the output, an error for a stream
  // this reader cannot follow.
  tl::expected<bool, EnhanceError> read_picture(Picture& picture);

  FfmpegTitle title_;
  std::unique_ptr<Child> child_;
  // The running child's stream, known from its header line.
  std::optional<StreamLayout> layout_;
  // One picture as it crossed the pipe, reused for every picture.
  std::vector<std::uint8_t> staging_;
  std::size_t part_ = 0;
  // Where each part's pictures start, read when first asked for.
  std::vector<std::optional<double>> starts_;
  double local_start_ = 0;
  long long frames_read_ = 0;
  // Pictures come back once the run lets them go, so a stream maps no fresh memory per picture.
  PicturePool pool_;
};

}  // namespace sheenvale
